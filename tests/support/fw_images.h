// Test support: signing keys and firmware images made with the fwimage tool
// at run time, in a temporary directory removed afterwards.  The keys are
// test keys: a plug trusts them only when a simulated board names one
// (sim_board_set_fw_test_key).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

class FwImages {
public:
    FwImages();    // makes the directory and a 1024-bit key
    ~FwImages();
    FwImages(const FwImages&) = delete;
    FwImages& operator=(const FwImages&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    const std::string& key_pem() const { return key_; }
    const std::string& key_text() const { return key_text_; }   // the plug's key text

    // A firmware payload of n bytes: 8 bytes of 0xFF (where the slot record
    // goes), then a pattern that depends on `seed`.
    static std::vector<uint8_t> payload(size_t n, uint32_t seed = 1);
    // Builds and signs an image; extra fwimage arguments may follow.  The
    // image bytes, or empty on failure.
    std::vector<uint8_t> build(const std::vector<uint8_t>& payload,
                               const std::vector<std::string>& hwids, int type = 0,
                               const std::vector<std::string>& extra = {});
    // Runs fwimage with the arguments; its exit status, output in *out.
    static int run(const std::vector<std::string>& args, std::string* out = nullptr);

private:
    std::string dir_, key_, key_text_;
    bool ok_ = false;
    int counter_ = 0;
};
