// SPDX-License-Identifier: GPL-2.0-or-later
#include "page_files.h"

#include "config/files.h"
#include "config/ini_file.h"

#include <filesystem>
#include <stdexcept>

namespace quorvin::web {

namespace fs = std::filesystem;

namespace {

// Builds an in-memory map from request paths to file bodies and answers lookups in it. load()
// fills the map from the page folder first and the brand folder second, taking each content type
// from the file's extension. The brand's texts and the names of the pictures found are then joined
// into a generated /brand.json, whose strings pass through json_text(). Nothing changes the map
// after load(), so find() needs no locking or disk access.
const std::map<std::string, std::string>& content_types()
{
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".bmp", "image/bmp"},
        {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
    };
    return types;
}

// The extension is matched exactly, case included: "a.html" has a type, while "a.HTML" and a name
// without an extension give nothing, and load() leaves such page files out.
std::optional<std::string> type_of(const fs::path& path)
{
    const auto type = content_types().find(path.extension().string());
    if (type == content_types().end())
        return std::nullopt;
    return type->second;
}

std::string json_text(const std::string& text)
{
    std::string out = "\"";
    // The unsigned type matters: as a signed char, a UTF-8 byte above 0x7f would be negative and
    // count as a control character below.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

std::string brand_json(const std::string& brand_ini_text)
{
    const auto ini = config::IniFile::parse(brand_ini_text);
    std::string out = "{";
    for (const char* key : {"window_caption", "title", "text_admin", "button_cation", "exit_caption"}) {
        const auto value = ini.value("BRAND", key);
        if (!value)
            continue;
        // The text starts as "{", one character long, so a greater length means a member is
        // already there and needs a comma after it.
        if (out.size() > 1)
            out += ",";
        out += json_text(key) + ":" + json_text(*value);
    }
    return out + "}";
}

PageFiles PageFiles::load(const std::string& page_folder, const std::string& brand_folder)
{
    PageFiles files;
    // The scan does not go into subfolders, so a page file's path has one segment and cannot
    // collide with the /brand/ entries.
    for (const auto& entry : fs::directory_iterator(page_folder)) {
        const auto type = type_of(entry.path());
        if (entry.is_regular_file() && !entry.is_symlink() && type)
            files.files_["/" + entry.path().filename().string()] =
                PageFile{*type, config::read_whole_file(entry.path().string())};
    }
    if (!files.files_.contains("/index.html"))
        throw std::runtime_error("the page folder " + page_folder + " holds no index.html");
    std::string texts = "{}";
    std::string pictures;
    if (!brand_folder.empty()) {
        const fs::path folder(brand_folder);
        if (fs::is_regular_file(folder / "brand.ini"))
            texts = brand_json(config::read_whole_file((folder / "brand.ini").string()));
        for (const char* picture : {"brand.gif", "brand.jpg", "brand.bmp", "brand.ico", "bckgrnd.jpg"}) {
            if (!fs::is_regular_file(folder / picture))
                continue;
            // type_of() is dereferenced unchecked, so a name added to the list above must have an
            // extension that content_types() knows.
            files.files_[std::string("/brand/") + picture] =
                PageFile{*type_of(picture), config::read_whole_file((folder / picture).string())};
            pictures += (pictures.empty() ? "" : ",") + json_text(picture);
        }
    }
    // Set last, so it replaces a brand.json from the page folder. It exists without a brand folder
    // too, with empty texts and pictures.
    files.files_["/brand.json"] =
        PageFile{"application/json", "{\"texts\":" + texts + ",\"pictures\":[" + pictures + "]}"};
    return files;
}

const PageFile* PageFiles::find(const std::string& target) const
{
    // The query is cut off before the lookup: "/app.js?v=2" finds "/app.js". Without a "?" find()
    // gives npos and substr() keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    const auto file = files_.find(path == "/" ? "/index.html" : path);
    // The pointer leads into the map, so it is good for as long as this PageFiles object lives.
    return file == files_.end() ? nullptr : &file->second;
}

} // namespace quorvin::web
