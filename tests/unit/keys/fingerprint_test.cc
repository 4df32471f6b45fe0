// Fingerprints as ssh-keygen -l prints them.
#include "keys/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

#include "keys/key_file.h"

namespace {

TEST(FingerprintTest, AsSshKeygenPrintsThem) {
    // Keys made by ssh-keygen, with the fingerprints `ssh-keygen -l -f` printed for them.
    const std::pair<const char*, const char*> cases[] = {
        {"AAAAC3NzaC1lZDI1NTE5AAAAINVGT5jwZWQGbGNpuA4B/AO2nSfRQLNdXaKKWirHzjVV",
         "SHA256:yDC1ip2RA2g663IM3Vi5BiUN0TluUmSIEJboIcgE/m8"},
        {"AAAAC3NzaC1lZDI1NTE5AAAAIAKgugsxLZsOMhjyJ7OJlje9TrOXTiyjDDcaynfjbPA1",
         "SHA256:oz6Db226nTwT86HFuXZ/+T6cv7ySrdXrDRl/UvHSHjI"},
    };
    for (const auto& [base64, fingerprint] : cases) {
        std::string blob;
        ASSERT_TRUE(decode_canonical_base64(base64, blob));
        EXPECT_EQ(sha256_fingerprint(blob), fingerprint);
    }
    // The digest of nothing: 32 bytes, 43 characters once the padding is gone.
    EXPECT_EQ(sha256_fingerprint(""), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

}  // namespace
