#pragma once
// The localised texts of the main window and the language choice.
// Every other text the user sees is English only; those are the constants below.

#include <string>
#include <vector>

enum class LocKey {
    loc_user_hint,
    loc_connect,
    loc_admin_prompt,
    loc_admin_prompt_end,
    loc_exit,
    loc_bad_number,
    loc_desktop_not_shared,
};

// English unless `lang` is exactly "DE", "ES", "FR", "IT" or "HU".
std::string loc_text(LocKey key, const std::string& lang);

// The language code of the first preferred entry: its ASCII letters upper-cased, cut before
// the first "-" or "_" ("de-DE" gives "DE", "en_GB" gives "EN"). "EN" for an empty list or entry.
std::string detect_language(const std::vector<std::string>& preferred);

// The admin side's instruction: the prompt, the quoted connect caption, two line breaks, the address.
std::string admin_instruction(const std::string& lang, const std::string& product_web_address);

namespace fixed_text {
inline constexpr const char* window_caption = "Instant connect...";
inline constexpr const char* product_title = "Quorvin Instant";
inline constexpr const char* settings = "Settings";
inline constexpr const char* repeater = "Repeater";
inline constexpr const char* auto_scaling = "Auto scaling screen";
inline constexpr const char* color_256 = "256 color";
inline constexpr const char* ok = "OK";
inline constexpr const char* cancel = "Cancel";
inline constexpr const char* connecting = "Please wait ... Connecting ...";
inline constexpr const char* repeater_not_responding = "The repeater does not respond. Please check it.";
inline constexpr const char* repeater_missing = "Error! The repeater is missing.";
inline constexpr const char* xquartz_not_running = "XQuartz is not running.";
inline constexpr const char* install_xquartz = "Please install XQuartz...";
inline constexpr const char* version_too_old = "Sorry, your version is old. Please download a newer version.";
inline constexpr const char* connect_design_caption = "Connect to partner";
inline constexpr const char* exit_design = "Exit";
} // namespace fixed_text
