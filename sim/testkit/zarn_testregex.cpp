// The test kit's regular expressions: the one place that instantiates std::regex (see
// zarn_testkit.h). Compiled with optimisation even where test code is not, since tests match
// whole logs with it.
#include "zarn_testkit.h"

#include <regex>

namespace zarn_test {

namespace {

std::vector<std::string> groups_of(const std::smatch &m)
{
    std::vector<std::string> out;
    out.reserve(m.size());
    for (const auto &g : m)
        out.push_back(g.str());
    return out;
}

} // namespace

bool re_match(const std::string &text, const std::string &pattern, std::vector<std::string> *groups)
{
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(pattern)))
        return false;
    if (groups)
        *groups = groups_of(m);
    return true;
}

bool re_search(const std::string &text, const std::string &pattern, std::vector<std::string> *groups)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return false;
    if (groups)
        *groups = groups_of(m);
    return true;
}

std::vector<std::vector<std::string>> re_all(const std::string &text, const std::string &pattern)
{
    std::vector<std::vector<std::string>> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(groups_of(*it));
    return out;
}

} // namespace zarn_test
