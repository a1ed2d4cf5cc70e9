// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The page's files, read once at start and served from memory: no request names a path on disk.

#include <map>
#include <optional>
#include <string>

namespace quorvin::web {

struct PageFile {
    std::string content_type;
    std::string body;
};

class PageFiles {
public:
    // The regular files of `page_folder` (index.html is required) and, from `brand_folder`, an admin
    // kit's brand.ini as /brand.json and its pictures under /brand/. Throws std::runtime_error.
    static PageFiles load(const std::string& page_folder, const std::string& brand_folder);
    // "/" is index.html.
    const PageFile* find(const std::string& target) const;

private:
    std::map<std::string, PageFile> files_;
};

// brand.ini's [BRAND] keys as a JSON object (the page's texts); {} without one.
std::string brand_json(const std::string& brand_ini_text);

} // namespace quorvin::web
