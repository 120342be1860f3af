// The LAN sub-device model's converter plug-in, loaded as the host loads plug-ins: status in
// the device's binary form becomes the host's status text, a JSON command the device's command.
// It takes only the exact lines the host writes and stays within the host's buffers.
#include "zarn_plugin_abi.h"

#include "zarn_aes.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string b64(const std::string &s)
{
    // Room for 4*ceil(n/3) characters plus the terminator Base64Encode writes; a 3-byte input
    // needs 5 and is cut to 4.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(Base64Encode(s.c_str(), out.data(), static_cast<int>(s.size()))));
    return out;
}

// The host's two wrappers.
std::string status_line(const std::string &b64_text)
{
    // originLength is the length of the Base64 text itself, for example 24 for a 24-character
    // text, as the plug-in compares.
    return "{\"base64Param\":\"" + b64_text + "\",\"originLength\":" + std::to_string(b64_text.size()) + "}";
}
// The blank before "ver" and the member order copy the host's line exactly; the defaults give a
// command that converts.
std::string request_line(const std::string &cmd, const std::string &param = "e30=", const std::string &ver = "V1.0.0")
{
    return "{\"requestParam\":\"" + b64(cmd) + "\",\"binParam\":\"" + param + "\", \"ver\":\"" + ver + "\"}";
}

class LanSubPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW makes an unresolved symbol fail here rather than at the first call.
        handle_ = dlopen(ZARN_LANSUB_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        hex_to_json_ = reinterpret_cast<zarn_hex_to_json>(dlsym(handle_, ZARN_PLUGIN_HEX_TO_JSON));
        json_to_hex_ = reinterpret_cast<zarn_json_to_hex>(dlsym(handle_, ZARN_PLUGIN_JSON_TO_HEX));
        ASSERT_NE(hex_to_json_, nullptr);
        ASSERT_NE(json_to_hex_, nullptr);
        // The raw-JSON exports are not called, but a plug-in must still provide them.
        ASSERT_NE(dlsym(handle_, ZARN_PLUGIN_JSON_TO_RAWJSON), nullptr);
        ASSERT_NE(dlsym(handle_, ZARN_PLUGIN_RAWJSON_TO_JSON), nullptr);
    }
    void TearDown() override
    {
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    // Runs a conversion into a buffer with a guard after the host's size.
    std::pair<int, std::string> status(const std::string &input)
    {
        // The 16 bytes beyond the host's size are a guard filled with '#', checked by result().
        std::string buf(ZARN_PLUGIN_LAN_STATUS_BUF + 16, '#');
        int n = hex_to_json_(input.c_str(), buf.data());
        return result(n, buf, ZARN_PLUGIN_LAN_STATUS_BUF);
    }
    std::pair<int, std::string> command(const std::string &input)
    {
        std::string buf(ZARN_PLUGIN_LAN_CMD_BUF + 16, '#');
        int n = json_to_hex_(input.c_str(), reinterpret_cast<unsigned char *>(buf.data()));
        return result(n, buf, ZARN_PLUGIN_LAN_CMD_BUF);
    }
    static std::pair<int, std::string> result(int n, const std::string &buf, size_t size)
    {
        // On failure the host's part must still be all '#'; on success the output is read up to
        // its terminator.
        EXPECT_EQ(buf.substr(size), std::string(16, '#')) << "wrote past the host's buffer";
        if (n < 0) {
            EXPECT_EQ(buf.substr(0, size), std::string(size, '#')) << "wrote although it failed";
        }
        return {n, n >= 0 ? std::string(buf.c_str()) : std::string()};
    }

    void *handle_ = nullptr;
    zarn_hex_to_json hex_to_json_ = nullptr;
    zarn_json_to_hex json_to_hex_ = nullptr;
};

} // namespace

TEST_F(LanSubPlugin, StatusBecomesTheHostsStatusText)
{
    const std::string state = "{\"opt\":[\"Pow\",\"SetTem\"],\"p\":[1,26]}";
    auto [n, out] = status(status_line(b64(state)));
    // The status text lists "t" last, after the two lists.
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
        {"{\"t\":\"cmd\",\"opt\":[\"ReportFreq\"],\"p\":[60]}", "{\"t\":\"binCmd\",\"opt\":[\"ReportFreq\"],\"p\":[60]}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        // binParam must decode; cols/dat come out renamed to opt/p, with "t" first.
        auto [n, out] = command(request_line(c.cmd, b64("{\"opt\":[\"Pow\"],\"p\":[0]}")));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
    }
}

TEST_F(LanSubPlugin, RefusesWhatItCannotConvert)
{
    // Names and values whose binCmd is 1024 bytes or more: over the host's smallest buffer.
    auto many = [](int count) {
        std::string names, values;
        for (int k = 0; k < count; ++k) {
            // Each name such as "N1000" takes 7 bytes plus a comma: 120 of them give a cmd of 1225
            // bytes and a binCmd of 1228, and 40 give 425 and 428.
            names += std::string(k ? "," : "") + "\"N" + std::to_string(1000 + k) + "\"";
            values += std::string(k ? "," : "") + "1";
        }
        return "{\"t\":\"cmd\",\"opt\":[" + names + "],\"p\":[" + values + "]}";
    };
    const std::string pow = "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}";
    const std::string line = request_line(pow);
    struct Case {
        const char *what;
        std::string in;
    } cases[] = {
        {"not json", "not json"},
        {"command not Base64", "{\"requestParam\":\"%%%%\",\"binParam\":\"e30=\", \"ver\":\"V1.0.0\"}"},
        {"command not an object", request_line("[1,2]")},
        {"command without lists", request_line("{\"t\":\"cmd\"}")},
        {"lists of unequal length", request_line("{\"opt\":[\"Pow\",\"Mod\"],\"p\":[1]}")},
        {"parameters not Base64", request_line(pow, "not base64!")},
        {"no blank before ver", "{\"requestParam\":\"" + b64(pow) + "\",\"binParam\":\"e30=\",\"ver\":\"V1.0.0\"}"},
        {"no ver", "{\"requestParam\":\"" + b64(pow) + "\",\"binParam\":\"e30=\"}"},
        {"members in another order", "{\"binParam\":\"e30=\",\"requestParam\":\"" + b64(pow) + "\", \"ver\":\"V1.0.0\"}"},
        {"formatted", line.substr(0, 1) + " " + line.substr(1)},
        {"output of 1024 bytes or more", request_line(many(120))},
    };
    // This makes sure the oversized case really exceeds the buffer and is not refused for another
    // reason.
    ASSERT_GE(many(120).size() + 3, size_t{ZARN_PLUGIN_LAN_CMD_BUF}) << "its binCmd (\"binCmd\" for \"cmd\") fits";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(command(c.in).first, -1);
    }
    EXPECT_GT(command(request_line(many(40))).first, 0) << "a shorter list of the same form converts";

    const std::string state = b64("{\"opt\":[\"Pow\"],\"p\":[1]}");
    // The wrappers below are refused for an empty text, an originLength that is not the text's
    // length, and a missing originLength.
    EXPECT_EQ(status("{\"base64Param\":\"\",\"originLength\":0}").first, -1);
    EXPECT_EQ(status("{\"base64Param\":\"" + state + "\",\"originLength\":3}").first, -1) << "length of another text";
    EXPECT_EQ(status("{\"base64Param\":\"" + state + "\"}").first, -1);
    EXPECT_GT(status(status_line(state)).first, 0);
    // Null input and output pointers fail without any write.
    EXPECT_EQ(json_to_hex_(nullptr, nullptr), -1);
    EXPECT_EQ(hex_to_json_(nullptr, nullptr), -1);
}

// The host loads a plug-in for each call and must be able to replace it on disk: closing the
// last handle unloads it (a GNU unique symbol, for one, would pin it for the process's life).
TEST_F(LanSubPlugin, UnloadsWhenClosed)
{
    auto mapped = [] {
        // Checks whether the plug-in's path still appears in the process's mapped files; TearDown
        // skips dlclose because handle_ is null afterwards.
        std::ifstream maps("/proc/self/maps");
        std::stringstream all;
        all << maps.rdbuf();
        return all.str().find(ZARN_LANSUB_PLUGIN) != std::string::npos;
    };
    EXPECT_TRUE(mapped());
    dlclose(handle_);
    handle_ = nullptr;
    EXPECT_FALSE(mapped());
}
