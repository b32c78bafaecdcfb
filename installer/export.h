#pragma once
// Classes of the driver installer form the program's programming interface: they keep default symbol
// visibility so that the executable exports them.
#ifndef POS_EXPORT
#define POS_EXPORT __attribute__((visibility("default")))
#endif
