// Intel HEX boot images: LoadFwFile on a ".hex" file.
#include "protocols/fw_loader.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::WriteInput("boot.hex", data, size);

    // A failed load leaves the record as it was.
    BootInfo info;
    info.address = 0x5A5A5A5A;
    info.length = 0xA5A5A5A5;
    info.header.fill(0x3C);
    info.param.fill(0xC3);
    const BootInfo before = info;
    if (LoadFwFile(path, info)) {
        FUZZ_CHECK(info.image != nullptr);
        FUZZ_CHECK(info.length <= kBootImageSize);
        // The whole image buffer is there to read.
        volatile uint8_t last = info.image[kBootImageSize - 1];
        (void)last;
    } else {
        FUZZ_CHECK(info.address == before.address && info.length == before.length);
        FUZZ_CHECK(info.header == before.header && info.param == before.param);
        FUZZ_CHECK(info.image == nullptr && info.flags == before.flags);
    }

    return 0;
}
