// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Re-branding from files beside the program: "brand.ini" for texts, five pictures.

#include <QIcon>

#include <array>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace quorvin::config {
class IniFile;
}

namespace quorvin::ui {

// Each text is present only when its entry exists with a non-empty value.
struct BrandTexts {
    std::optional<std::string> window_caption;
    std::optional<std::string> title;          // the title label and the application title
    std::optional<std::string> side_text;      // "text_user" or "text_admin", by side
    std::optional<std::string> button_caption; // "button_cation", spelled as the kits have always had it
    std::optional<std::string> exit_caption;
};

inline constexpr const char* brand_ini_name = "brand.ini";

BrandTexts brand_texts_of(const config::IniFile& ini, bool user_mode);
// No texts when `app_dir` holds no "brand.ini"; throws std::runtime_error when it exists but cannot be read.
BrandTexts read_brand_texts(const std::string& app_dir, bool user_mode);

enum class BrandTarget { logo, header };

struct BrandPicture {
    const char* file_name;
    BrandTarget target;
    bool sets_application_icon;
};

// Applied in this order, so a later logo file wins over an earlier one.
inline constexpr std::array<BrandPicture, 5> brand_pictures{{
    {"brand.ico", BrandTarget::logo, true},
    {"brand.bmp", BrandTarget::logo, false},
    {"brand.gif", BrandTarget::logo, false},
    {"brand.jpg", BrandTarget::logo, false},
    {"bckgrnd.jpg", BrandTarget::header, false},
}};

struct BrandPicturesResult {
    std::vector<std::string> applied;      // file names, in the order applied
    std::vector<std::string> unreadable;   // present but not a picture: skipped alone
    std::optional<QIcon> application_icon; // from "brand.ico"
};

// Loads each picture of `app_dir` that exists into its label: the logo label sizes itself to the
// picture at its own top-left corner; the header keeps its box and shows the picture unscaled
// from the top-left. A picture that cannot be read leaves its label as it was and the rest goes on.
// The application icon is set too when "brand.ico" reads.
BrandPicturesResult apply_brand_pictures(const std::string& app_dir, QLabel* logo, QLabel* header);

// Whether the picture file reads as the tool reads it; needs no window system.
bool brand_picture_reads(const std::string& path);

} // namespace quorvin::ui
