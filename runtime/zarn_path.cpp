/*
 * Resolves box paths against the ZARN_ROOT prefix and checks that relative names cannot climb out
 * of their folder.
 */
#include "zarn_path.h"

#include <cstdlib>
#include <filesystem>

std::string zarn_root(void)
{
    const char *root = getenv("ZARN_ROOT");
    if (root == nullptr)
        return std::string();
    std::string r(root);
    // Trailing slashes are trimmed so joining stays single-slashed: "/srv/x/" with "/data" gives
    // "/srv/x/data"; a lone "/" is kept.
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

std::string zarn_path(const char *box_path)
{
    if (box_path == nullptr)
        return std::string();
    std::string root = zarn_root();
    // Relative paths are not rooted and come back unchanged.
    if (root.empty() || box_path[0] != '/')
        return std::string(box_path);
    return root + box_path;
}

bool zarn_path_stays_inside(const char *name)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '/')
        return false;
    for (const auto &part : std::filesystem::path(name))
        if (part == "..")
            return false;
    return true;
}
