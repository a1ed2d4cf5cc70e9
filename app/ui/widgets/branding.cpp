// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/widgets/branding.h"

#include "config/ini_file.h"
#include "support/text.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvin::ui {

using config::IniFile;
using support::with_trailing_slash;

namespace {

// The section of the brand file that every text is looked up in.
constexpr const char* brand_section = "BRAND";

// Folds an empty entry into a missing one, so callers need a single test and "title=" with nothing
// after it keeps the built-in title.
std::optional<std::string> non_empty(const IniFile& ini, const std::string& key)
{
    auto value = ini.value(brand_section, key);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

// The regular-file test is needed beside the stream's own state, since on Linux a directory can be
// opened as a stream and fails only when read. Binary mode keeps the bytes as they are.
std::string file_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file || !std::filesystem::is_regular_file(path))
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    // Editors on other systems often start a UTF-8 file with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    return text;
}

// The extension is given to Qt as the picture's format: "brand.jpg" yields "JPG".
QString format_of(const QString& file_name) { return QFileInfo(file_name).suffix().toUpper(); }

} // namespace

// Works on the parsed entries without touching the disk. The side picks the key, "text_user" or
// "text_admin"; the other side's entry is not consulted.
BrandTexts brand_texts_of(const IniFile& ini, bool user_mode)
{
    BrandTexts texts;
    texts.window_caption = non_empty(ini, "window_caption");
    texts.title = non_empty(ini, "title");
    texts.side_text = non_empty(ini, std::string("text_") + (user_mode ? "user" : "admin"));
    texts.button_caption = non_empty(ini, "button_cation");
    texts.exit_caption = non_empty(ini, "exit_caption");
    return texts;
}

// A missing file is the normal unbranded case and returns a value with every text absent, which
// callers treat as nothing to change.
BrandTexts read_brand_texts(const std::string& app_dir, bool user_mode)
{
    const std::string path = with_trailing_slash(app_dir) + brand_ini_name;
    if (!std::filesystem::exists(path))
        return {};
    return brand_texts_of(IniFile::parse(file_text(path)), user_mode);
}

// Goes through brand_pictures in order and handles each file by itself. With both "brand.ico" and
// "brand.jpg" readable, the logo ends up showing the JPG while the application icon still comes
// from the ICO.
BrandPicturesResult apply_brand_pictures(const std::string& app_dir, QLabel* logo, QLabel* header)
{
    BrandPicturesResult result;
    for (const BrandPicture& picture : brand_pictures) {
        const QString path = QString::fromStdString(with_trailing_slash(app_dir) + picture.file_name);
        if (!QFileInfo::exists(path))
            continue;
        QPixmap pixmap;
        // The pointer from constData() belongs to a temporary that lives until the end of this
        // full expression, long enough for load() but not for keeping.
        if (!pixmap.load(path, format_of(path).toLatin1().constData())) {
            result.unreadable.push_back(picture.file_name);
            continue;
        }
        QLabel* label = picture.target == BrandTarget::logo ? logo : header;
        label->setPixmap(pixmap);
        if (picture.target == BrandTarget::logo)
            label->resize(pixmap.size());
        if (picture.sets_application_icon) {
            result.application_icon = QIcon(path);
            QApplication::setWindowIcon(*result.application_icon);
        }
        result.applied.push_back(picture.file_name);
    }
    return result;
}

// Uses QImage because QPixmap needs a running GUI application. The format is chosen as in
// apply_brand_pictures(); a file that does not exist gives a null image and so false.
bool brand_picture_reads(const std::string& path)
{
    const QString name = QString::fromStdString(path);
    return !QImage(name, format_of(name).toLatin1().constData()).isNull();
}

} // namespace quorvin::ui
