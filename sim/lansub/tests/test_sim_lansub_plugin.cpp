// The LAN sub-device model's converter plug-in, loaded as the host loads plug-ins: status in
// the device's binary form becomes the host's status text, a JSON command the device's command.
#include "zarn_aes.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using convert_fn = int (*)(const char *, char *);

std::string b64(const std::string &s)
{
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(Base64Encode(s.c_str(), out.data(), static_cast<int>(s.size()))));
    return out;
}

class LanSubPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle_ = dlopen(ZARN_LANSUB_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        hex_to_json_ = reinterpret_cast<convert_fn>(dlsym(handle_, "hex_to_json"));
        json_to_hex_ = reinterpret_cast<convert_fn>(dlsym(handle_, "json_to_hex"));
        ASSERT_NE(hex_to_json_, nullptr);
        ASSERT_NE(json_to_hex_, nullptr);
        ASSERT_NE(dlsym(handle_, "json_to_rawjson"), nullptr);
        ASSERT_NE(dlsym(handle_, "rawjson_to_json"), nullptr);
    }
    void TearDown() override
    {
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    // Runs a conversion into a buffer with a guard after the host's size.
    std::pair<int, std::string> run(convert_fn fn, const std::string &input, size_t size)
    {
        std::string buf(size + 16, '#');
        int n = fn(input.c_str(), buf.data());
        EXPECT_EQ(buf.substr(size), std::string(16, '#')) << "wrote past the host's buffer";
        return {n, n >= 0 ? std::string(buf.c_str()) : std::string()};
    }

    void *handle_ = nullptr;
    convert_fn hex_to_json_ = nullptr;
    convert_fn json_to_hex_ = nullptr;
};

} // namespace

TEST_F(LanSubPlugin, StatusBecomesTheHostsStatusText)
{
    const std::string state = "{\"opt\":[\"Pow\",\"SetTem\"],\"p\":[1,26]}";
    const std::string in = "{\"base64Param\":\"" + b64(state) + "\",\"originLength\":" + std::to_string(b64(state).size()) + "}";
    auto [n, out] = run(hex_to_json_, in, 5120);
    EXPECT_EQ(out, "{\"opt\":[\"Pow\",\"SetTem\"],\"p\":[1,26],\"t\":\"dat\"}");
    EXPECT_EQ(n, static_cast<int>(out.size()));
}

TEST_F(LanSubPlugin, CommandBecomesABinCmd)
{
    struct Case {
        std::string cmd;
        const char *out;
    } cases[] = {
        {"{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}", "{\"t\":\"binCmd\",\"opt\":[\"Pow\"],\"p\":[1]}"},
        {"{\"t\":\"cmd\",\"cols\":[\"Mod\"],\"dat\":[\"auto\"]}", "{\"t\":\"binCmd\",\"opt\":[\"Mod\"],\"p\":[\"auto\"]}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        // The host's request line: one blank after the comma before "ver".
        const std::string in = "{\"requestParam\":\"" + b64(c.cmd) + "\",\"binParam\":\"e30=\", \"ver\":\"V1.0.0\"}";
        auto [n, out] = run(json_to_hex_, in, 1024);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
    }
}

TEST_F(LanSubPlugin, RefusesWhatItCannotConvert)
{
    std::string many = "{\"t\":\"cmd\",\"opt\":[";
    for (int k = 0; k < 200; ++k)
        many += std::string(k ? "," : "") + "\"Name" + std::to_string(k) + "\"";
    many += "],\"p\":[";
    for (int k = 0; k < 200; ++k)
        many += std::string(k ? "," : "") + "1";
    many += "]}";
    const std::string cases[] = {
        "not json",
        "{\"requestParam\":\"%%%%\"}",
        "{\"requestParam\":\"" + b64("[1,2]") + "\"}",
        "{\"requestParam\":\"" + b64("{\"t\":\"cmd\"}") + "\"}",
        "{\"requestParam\":\"" + b64("{\"opt\":[\"Pow\",\"Mod\"],\"p\":[1]}") + "\"}",
        "{\"requestParam\":\"" + b64(many) + "\"}", // over the host's 1024-byte buffer
    };
    for (const std::string &in : cases) {
        SCOPED_TRACE(in.substr(0, 60));
        EXPECT_EQ(run(json_to_hex_, in, 1024).first, -1);
    }
    EXPECT_EQ(run(hex_to_json_, "{\"base64Param\":\"\"}", 5120).first, -1);
    EXPECT_EQ(json_to_hex_(nullptr, nullptr), -1);
}
