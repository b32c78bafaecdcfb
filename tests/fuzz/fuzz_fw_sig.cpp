// Signed boot images, both forms ("Megahunt SCPU Firmware V1.1" / "MH1903 Firmware V1.0" and "MHNOS_B" /
// "MHSIG_B"): LoadFwFile on a ".sig" file.
#include "protocols/fw_loader.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The extension is compared without regard to case: the first byte picks the spelling.
    fuzz::Reader in(data, size);
    const char* name = in.Byte() & 1 ? "boot.SIG" : "boot.sig";
    const std::string path = fuzz::WriteInput(name, in.Rest(), in.RestSize());

    BootInfo info;
    info.address = 0x5A5A5A5A;
    info.length = 0xA5A5A5A5;
    info.header.fill(0x3C);
    info.param.fill(0xC3);
    const BootInfo before = info;
    if (LoadFwFile(path, info)) {
        FUZZ_CHECK(info.image != nullptr);
        FUZZ_CHECK(info.length <= kBootImageSize);
        // The image is the file's bytes behind the header, so it can never be longer than the file.
        FUZZ_CHECK(info.length <= in.RestSize());
        volatile uint8_t last = info.image[kBootImageSize - 1];
        (void)last;
    } else {
        FUZZ_CHECK(info.address == before.address && info.length == before.length);
        FUZZ_CHECK(info.header == before.header && info.param == before.param);
        FUZZ_CHECK(info.image == nullptr && info.flags == before.flags);
    }
    return 0;
}
