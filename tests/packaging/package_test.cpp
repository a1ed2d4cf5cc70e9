// SPDX-License-Identifier: GPL-2.0-or-later
// The Debian packages of the broker, the repeater and quorvin-web: what lintian and systemd say of
// them, what they hold, and a whole life on a throw-away copy of this machine's root (an overlay in
// a mount namespace of the test's own): installed with dpkg, the broker started as its unit says
// and registering a user side, quorvin-web serving the page over HTTPS with the broker's values
// and a certificate of the installation, then removed and purged without a trace; and a session
// through kits made from the installed broker, on an address other than loopback.

#include "broker_test_client.h"
#include "protocol/field_text.h"
#include "process_harness.h"
#include "session_round.h"

#include <gtest/gtest.h>

#include <fnmatch.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace harness;
using quorvin::protocol::CipherParams;
namespace fs = std::filesystem;

struct Package {
    std::string name, deb, service;
};
const Package broker_package{"quorvin-broker", QUORVIN_BROKER_DEB, "broker"};
const Package repeater_package{"quorvin-repeater", QUORVIN_REPEATER_DEB, "repeater"};
const Package web_package{"quorvin-web", QUORVIN_WEB_DEB, "web"};
const Package packages[] = {broker_package, repeater_package, web_package};

// Each entry of `dpkg-deb -c`: path without the leading "." and its mode text.
std::map<std::string, std::string> contents_of(const std::string& deb)
{
    std::map<std::string, std::string> entries;
    std::istringstream listing(e2e::command_output("dpkg-deb -c " + e2e::quoted(deb)));
    std::string mode, owner, size, day, time, path;
    while (listing >> mode >> owner >> size >> day >> time >> path) {
        entries[path.substr(1)] = mode;
        EXPECT_EQ(owner, "root/root") << path;
    }
    return entries;
}

TEST(Packages, LintianFindsNoErrorOrWarning)
{
    if (!e2e::on_path("lintian"))
        GTEST_SKIP() << "lintian is not installed";
    for (const Package& package : packages) {
        const std::string report = e2e::command_output("lintian --fail-on error,warning " + e2e::quoted(package.deb) +
                                                       " 2>&1; echo status=$?");
        EXPECT_NE(report.find("status=0"), std::string::npos) << report;
        EXPECT_EQ(std::regex_search(report, std::regex("^[EW]: ", std::regex::multiline)), false) << report;
    }
}

TEST(Packages, HoldTheServiceUnitConfigurationManualAndDocuments)
{
    for (const Package& package : packages) {
        SCOPED_TRACE(package.name);
        const auto entries = contents_of(package.deb);
        std::vector<std::pair<std::string, std::string>> wanted = {
            {"/usr/sbin/" + package.name, "-rwxr-xr-x"},
            {"/lib/systemd/system/" + package.name + ".service", "-rw-r--r--"},
            {package.service == "repeater" ? "/etc/quorvin/repeater.ini"
                                           : "/usr/share/" + package.name + "/" + package.service + ".ini",
             "-rw-r--r--"},
            {"/usr/share/man/man8/" + package.name + ".8.gz", "-rw-r--r--"},
            {"/usr/share/doc/" + package.name + "/copyright", "-rw-r--r--"},
            {"/usr/share/doc/" + package.name + "/changelog.gz", "-rw-r--r--"},
        };
        if (package.service == "web")
            for (const char* file : {"index.html", "style.css", "app.js", "texts.json"})
                wanted.emplace_back("/usr/share/quorvin-web/page/" + std::string(file), "-rw-r--r--");
        for (const auto& [path, mode] : wanted) {
            const auto found = entries.find(path);
            ASSERT_NE(found, entries.end()) << path << " is missing";
            EXPECT_EQ(found->second, mode) << path;
        }
        for (const auto& [path, mode] : entries)
            EXPECT_TRUE(mode.starts_with("d") ||
                        std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == path; }))
                << "unexpected file " << path;
        // The broker's configuration holds the machine's own values, quorvin-web's the broker's: their
        // installations write them.
        EXPECT_EQ(e2e::command_output("dpkg-deb -I " + e2e::quoted(package.deb) + " conffiles 2>/dev/null"),
                  package.service == "repeater" ? "/etc/quorvin/repeater.ini" : "");
        const std::string control = e2e::command_output("dpkg-deb -f " + e2e::quoted(package.deb));
        EXPECT_NE(control.find("Version: " QUORVIN_VERSION), std::string::npos) << control;
        EXPECT_NE(control.find("\nSection: net\n"), std::string::npos) << control;
        EXPECT_TRUE(std::regex_search(control, std::regex("Depends: .*libc6"))) << control;
        const std::string manual = e2e::command_output("dpkg-deb --fsys-tarfile " + e2e::quoted(package.deb) +
                                                       " | tar -xOf - ./usr/share/man/man8/" + package.name +
                                                       ".8.gz | gzip -dc | man --warnings -l -Tutf8 - 2>&1 >/dev/null");
        EXPECT_EQ(manual, "") << "the manual page has faults";
    }
    EXPECT_TRUE(std::regex_search(e2e::command_output("dpkg-deb -f " + e2e::quoted(broker_package.deb) + " Depends"),
                                  std::regex("adduser.*openssl.*debconf")));
    const std::string templates = e2e::command_output("dpkg-deb -I " + e2e::quoted(broker_package.deb) + " templates");
    EXPECT_NE(templates.find("Template: quorvin-broker/public-name\nType: string\n"), std::string::npos) << templates;
    // The broker and the repeater may run on other machines.
    const std::string web_control = e2e::command_output("dpkg-deb -f " + e2e::quoted(web_package.deb));
    EXPECT_TRUE(std::regex_search(web_control, std::regex("\nDepends: openssl, .*libssl3"))) << web_control;
    EXPECT_NE(web_control.find("\nSuggests: quorvin-broker, quorvin-repeater\n"), std::string::npos) << web_control;
    EXPECT_NE(e2e::command_output("dpkg-deb -I " + e2e::quoted(web_package.deb) + " triggers")
                  .find("\ninterest-noawait quorvin-broker-configured"),
              std::string::npos);
}

std::string file_in_deb(const std::string& deb, const std::string& path)
{
    return e2e::command_output("dpkg-deb --fsys-tarfile " + e2e::quoted(deb) + " | tar -xOf - ." + path);
}

// One paragraph of a machine-readable copyright file: its fields, continuation lines joined.
using Paragraph = std::map<std::string, std::string>;

std::vector<Paragraph> paragraphs_of(const std::string& text)
{
    std::vector<Paragraph> paragraphs(1);
    std::istringstream lines(text);
    std::string field;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            if (!paragraphs.back().empty())
                paragraphs.emplace_back();
        } else if (line.front() == ' ') {
            paragraphs.back()[field] += "\n" + line.substr(1);
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            field = line.substr(0, colon);
            paragraphs.back()[field] = quorvin::protocol::trim_spaces(line.substr(colon + 1));
        }
    }
    if (paragraphs.back().empty())
        paragraphs.pop_back();
    return paragraphs;
}

// The licence of a file: the last Files paragraph whose pattern matches it ("*" matches "/" too).
const Paragraph* paragraph_for(const std::vector<Paragraph>& paragraphs, const std::string& file)
{
    const Paragraph* found = nullptr;
    for (const Paragraph& paragraph : paragraphs) {
        const auto files = paragraph.find("Files");
        if (files == paragraph.end())
            continue;
        std::istringstream patterns(files->second);
        for (std::string pattern; patterns >> pattern;)
            if (fnmatch(pattern.c_str(), file.c_str(), 0) == 0)
                found = &paragraph;
    }
    return found;
}

// A licence's short name: the first line of its field.
std::string license_name(const Paragraph& paragraph)
{
    const std::string& license = paragraph.at("License");
    return license.substr(0, license.find('\n'));
}

// Lines of a node script's output, run on `file`.
std::vector<std::string> node_lines(const std::string& script, const std::string& file)
{
    std::vector<std::string> lines;
    std::istringstream output(
        e2e::command_output(e2e::quoted(QUORVIN_NODE) + " -e " + e2e::quoted(script) + " " + e2e::quoted(file)));
    for (std::string line; std::getline(output, line);)
        lines.push_back(line);
    return lines;
}

// app.js bundles npm packages: every file of theirs that the bundle holds has a paragraph of its
// own, each package the licence its lock entry states, and every licence named its text.
TEST(Packages, TheWebCopyrightCoversWhatThePageBundles)
{
    const auto paragraphs = paragraphs_of(file_in_deb(web_package.deb, "/usr/share/doc/quorvin-web/copyright"));
    const auto inputs =
        node_lines("for (const f in require(process.argv[1]).inputs) console.log(f)", QUORVIN_PAGE_INPUTS);
    ASSERT_FALSE(inputs.empty());
    std::size_t bundled = 0;
    for (const std::string& input : inputs) {
        if (!input.starts_with("node_modules/"))
            continue;
        ++bundled;
        const Paragraph* paragraph = paragraph_for(paragraphs, input);
        EXPECT_TRUE(paragraph && paragraph->at("Files") != "*") << input << " is not named";
    }
    EXPECT_GT(bundled, 0u);

    const std::map<std::string, std::string> debian_names = {{"MPL-2.0", "MPL-2.0"}, {"ISC", "ISC"}, {"MIT", "Expat"}};
    const std::string copyright_text = file_in_deb(web_package.deb, "/usr/share/doc/quorvin-web/copyright");
    for (const std::string& line : node_lines("const lock = require(process.argv[1]);"
                                              "for (const [p, e] of Object.entries(lock.packages))"
                                              "  if (p && !e.dev) console.log(p, e.version, e.license)",
                                              QUORVIN_PAGE_LOCK)) {
        std::istringstream words(line);
        std::string path, version, license;
        words >> path >> version >> license;
        SCOPED_TRACE(path);
        const Paragraph* paragraph = paragraph_for(paragraphs, path + "/package.json");
        ASSERT_TRUE(paragraph && debian_names.contains(license));
        EXPECT_EQ(license_name(*paragraph), debian_names.at(license));
        // The version the bundle was made from, so that an update of the lock comes here.
        EXPECT_NE(copyright_text.find(path.substr(std::string("node_modules/").size()) + " " + version),
                  std::string::npos);
    }

    std::set<std::string> texts;
    for (const Paragraph& paragraph : paragraphs)
        if (!paragraph.contains("Files") && paragraph.contains("License"))
            texts.insert(license_name(paragraph));
    for (const Paragraph& paragraph : paragraphs) {
        if (!paragraph.contains("Files"))
            continue;
        std::istringstream names(std::regex_replace(license_name(paragraph), std::regex(" (and|or) "), " "));
        for (std::string name; names >> name;)
            EXPECT_TRUE(texts.contains(name)) << "no text of " << name;
    }
}

TEST(Packages, UnitsAreSandboxed)
{
    for (const Package& package : packages) {
        const std::string unit = std::string(QUORVIN_PACKAGING_SOURCE_DIR) + "/debian/" + package.name + ".service";
        const std::string report =
            e2e::command_output("systemd-analyze security --offline=yes " + e2e::quoted(unit) + " 2>&1");
        std::smatch level;
        ASSERT_TRUE(std::regex_search(report, level, std::regex("Overall exposure level for [^:]*: ([0-9.]+)")))
            << report;
        EXPECT_LE(std::stod(level[1]), 2.0) << report;
        const std::string text = read_text_file(unit);
        for (const char* line : {"\nCapabilityBoundingSet=\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
                                 "\nProtectHome=yes\n", "\nPrivateTmp=yes\n"})
            EXPECT_NE(text.find(line), std::string::npos) << package.name << " lacks" << line;
    }
}

// A copy-on-write view of this machine's root, in a mount and network namespace that only this
// test process and its children see. Everything written there is gone when the process ends.
class ThrowAwayRoot {
public:
    static std::optional<ThrowAwayRoot> make(std::string& why_not)
    {
        if (geteuid() != 0) {
            why_not = "needs root for dpkg and the mounts";
            return std::nullopt;
        }
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !e2e::loopback_up()) {
            why_not = "no mount and network namespace of its own";
            return std::nullopt;
        }
        ThrowAwayRoot root(temporary_folder("quorvin package root"));
        if (!root.mounted()) {
            why_not = "overlay mounts are refused here";
            return std::nullopt;
        }
        return root;
    }

    const std::string& path() const { return root_; }
    const std::string& upper() const { return upper_; }
    std::string file(const std::string& inside) const { return root_ + inside; }
    // A command run inside the root, as root or as `user`, never asking on a terminal; its standard
    // output and error, and the status after "status=".
    std::string run(const std::string& command, const std::string& user = {}) const
    {
        const std::string as = user.empty() ? "" : " --userspec=" + user;
        return e2e::command_output("chroot" + as + " " + e2e::quoted(root_) +
                                   " /usr/bin/env DEBIAN_FRONTEND=noninteractive /bin/sh -c " + e2e::quoted(command) +
                                   " 2>&1; echo status=$?");
    }
    std::string systemctl_calls() const { return fs::exists(file(calls_)) ? read_text_file(file(calls_)) : ""; }

private:
    explicit ThrowAwayRoot(const std::string& folder)
        : folder_(folder), upper_(folder + "/layer/upper"), root_(folder + "/root")
    {
    }

    bool mounted()
    {
        const std::string layer = folder_ + "/layer";
        fs::create_directories(layer);
        if (mount("tmpfs", layer.c_str(), "tmpfs", 0, nullptr) != 0)
            return false;
        fs::create_directories(upper_);
        fs::create_directories(layer + "/work");
        fs::create_directories(root_);
        const std::string options = "lowerdir=/,upperdir=" + upper_ + ",workdir=" + layer + "/work";
        if (mount("overlay", root_.c_str(), "overlay", 0, options.c_str()) != 0)
            return false;
        if (mount("proc", file("/proc").c_str(), "proc", 0, nullptr) != 0 ||
            mount("/dev", file("/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount("tmpfs", file("/run").c_str(), "tmpfs", 0, nullptr) != 0 ||
            mount("tmpfs", file("/tmp").c_str(), "tmpfs", 0, nullptr) != 0)
            return false;
        fake_systemd();
        // man-db rebuilds its whole index after an installation only when this file is there.
        fs::remove(file("/var/lib/man-db/auto-update"));
        return true;
    }

    // As on a machine that runs systemd, with a systemctl that writes down what it is asked.
    void fake_systemd() const
    {
        fs::create_directories(file("/run/systemd/system"));
        // A container's rule against starting services; a machine has none.
        fs::remove(file("/usr/sbin/policy-rc.d"));
        const std::string systemctl = file("/usr/bin/systemctl");
        fs::rename(systemctl, systemctl + ".real");
        // What needs a running manager is only written down; what works on files (enable, preset,
        // mask, is-enabled) is done by the real systemctl on this root.
        std::ofstream(systemctl, std::ios::trunc)
            << "#!/bin/sh\n"
               "echo \"$*\" >> "
            << calls_
            << "\n"
               "case \" $* \" in\n"
               "*' is-active '*) exit 3 ;;\n"
               "*' start '* | *' stop '* | *' restart '* | *' daemon-reload '*) exit 0 ;;\n"
               "*' --root='*) exec /usr/bin/systemctl.real \"$@\" ;;\n"
               "esac\n"
               "exec /usr/bin/systemctl.real --root=/ \"$@\"\n";
        fs::permissions(systemctl, fs::perms(0755));
    }

    std::string folder_, upper_, root_;
    const std::string calls_ = "/run/systemctl-calls";
};

// Each of these tests installs into a throw-away root of its own, or is skipped where none can be made.
class PackagesOnAThrowAwayRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why_not;
        auto made = ThrowAwayRoot::make(why_not);
        if (!made)
            GTEST_SKIP() << why_not;
        root_.emplace(std::move(*made));
    }

    std::optional<ThrowAwayRoot> root_;
};

std::string ini_value(const std::string& text, const std::string& key)
{
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("^" + key + " *= *(.*)$", std::regex::multiline)))
        return {};
    return match[1];
}

// The words of a unit's "key=" line.
std::vector<std::string> unit_command(const std::string& unit_text, const std::string& key)
{
    std::vector<std::string> words;
    std::istringstream line(ini_value(unit_text, key));
    for (std::string word; line >> word;)
        words.push_back(word);
    return words;
}

bool installed(const ThrowAwayRoot& root, const std::string& package)
{
    return root.run("dpkg-query -W -f=\\${Status} " + package).find("install ok installed") != std::string::npos;
}

// What the broker's installation leaves: root's state folder that the service's group reads, the
// key the service reads through that group, the public key for anyone, and cipher values of its own.
void expect_state_of_a_fresh_installation(const ThrowAwayRoot& root)
{
    const std::string group_id = root.run("getent group quorvin | cut -d: -f3");
    struct Owned {
        std::string path;
        unsigned mode;
        bool group_quorvin;
    };
    for (const Owned& wanted :
         {Owned{"/var/lib/quorvin", 0755, true}, Owned{"/var/lib/quorvin/broker_private.pem", 0640, true},
          Owned{"/var/lib/quorvin/broker_public.pem", 0644, false}}) {
        struct stat status {};
        ASSERT_EQ(lstat(root.file(wanted.path).c_str(), &status), 0) << wanted.path << " was not made";
        EXPECT_EQ(status.st_mode & 07777, wanted.mode) << wanted.path;
        EXPECT_EQ(status.st_uid, 0u) << wanted.path << " is not root's";
        if (wanted.group_quorvin)
            EXPECT_EQ(std::to_string(status.st_gid) + "\nstatus=0", group_id) << wanted.path;
    }
    EXPECT_NE(read_text_file(root.file("/var/lib/quorvin/broker_private.pem")).find("BEGIN RSA PRIVATE KEY"),
              std::string::npos);
    const std::string read_by_anyone = root.run("cat /var/lib/quorvin/broker_public.pem", "nobody:nogroup");
    EXPECT_NE(read_by_anyone.find("BEGIN PUBLIC KEY"), std::string::npos) << read_by_anyone;
    const std::string config = read_text_file(root.file("/etc/quorvin/broker.ini"));
    const std::string key = ini_value(config, "default_cipher_key"), order = ini_value(config, "cipher_step_order"),
                      shift = ini_value(config, "cipher_shift");
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9]{3}"))) << key;
    EXPECT_TRUE(std::regex_match(order, std::regex("[123]{3}")) &&
                std::set<char>(order.begin(), order.end()).size() == 3)
        << order;
    EXPECT_TRUE(std::regex_match(shift, std::regex("[1-9][0-9]?"))) << shift;
    EXPECT_FALSE(key == QUORVIN_DEV_CIPHER_KEY && order == QUORVIN_DEV_CIPHER_STEP_ORDER &&
                 shift == QUORVIN_DEV_CIPHER_SHIFT)
        << "the installation kept the development cipher values";
}

std::string words_of(const std::vector<std::string>& command)
{
    std::string text;
    for (const std::string& word : command)
        text += (text.empty() ? "" : " ") + e2e::quoted(word);
    return text;
}

// quorvin-web as its unit starts it, under a user of its own as systemd makes one (nobody here):
// the unit's credentials copied into the folder systemd hands over, readable by that user only.
class WebAsItsUnitSays {
public:
    static constexpr const char* user = "nobody:nogroup";

    explicit WebAsItsUnitSays(const ThrowAwayRoot& root)
        : root_(root), unit_(read_text_file(root.file("/lib/systemd/system/quorvin-web.service")))
    {
        const passwd* nobody = getpwnam("nobody");
        const std::string folder = root.file("/run/credentials/quorvin-web.service");
        fs::create_directories(folder);
        const std::regex credential("^LoadCredential=([^:\n]+):(.+)$", std::regex::multiline);
        for (auto line = std::sregex_iterator(unit_.begin(), unit_.end(), credential); line != std::sregex_iterator();
             ++line) {
            const std::string copy = folder + "/" + (*line)[1].str();
            fs::copy_file(root.file((*line)[2]), copy, fs::copy_options::overwrite_existing);
            EXPECT_EQ(chown(copy.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            fs::permissions(copy, fs::perms::owner_read);
            ++credentials_;
        }
        EXPECT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    int credentials() const { return credentials_; }
    // The unit's check before each start: its output and "status=".
    std::string check() const { return root_.run(words_of(unit_command(unit_, "ExecStartPre")), user); }
    std::unique_ptr<Process> start(const std::string& log) const
    {
        std::vector<std::string> argv{"/usr/sbin/chroot", std::string("--userspec=") + user, root_.path()};
        const auto command = unit_command(unit_, "ExecStart");
        argv.insert(argv.end(), command.begin(), command.end());
        return std::make_unique<Process>(argv, std::map<std::string, std::string>{}, log);
    }

private:
    const ThrowAwayRoot& root_;
    std::string unit_;
    int credentials_ = 0;
};

// A file of the page over HTTPS from the service on this namespace's loopback, as a browser of the
// machine's own name checks it: against the certificate the installation made.
std::string page_file(const ThrowAwayRoot& root, const std::string& name, const std::string& file)
{
    return run_with_output("curl --silent --show-error --max-time 20 --cacert " +
                           e2e::quoted(root.file("/etc/quorvin/web-certificate.pem")) + " --resolve " +
                           e2e::quoted(name + ":8443:127.0.0.1") + " " +
                           e2e::quoted("https://" + name + ":8443/" + file) + " 2>&1")
        .output;
}

void expect_mode(const std::string& path, unsigned mode)
{
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0) << path << " was not made";
    EXPECT_EQ(status.st_mode & 07777, mode) << path;
    EXPECT_EQ(status.st_uid, 0u) << path << " is not root's";
    EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
}

// The broker's values in web.ini, as quorvin-web reaches a broker on its own machine.
void expect_the_brokers_values(const ThrowAwayRoot& root)
{
    const std::string broker = read_text_file(root.file("/etc/quorvin/broker.ini"));
    const std::string web = read_text_file(root.file("/etc/quorvin/web.ini"));
    for (const char* key : {"default_cipher_key", "cipher_step_order", "cipher_shift"})
        EXPECT_EQ(ini_value(web, key), ini_value(broker, key)) << key;
    EXPECT_EQ(ini_value(web, "broker_host"), "127.0.0.1");
    EXPECT_EQ(ini_value(web, "broker_port"), "5555");
    EXPECT_EQ(ini_value(web, "broker_public_key_file"), "/var/lib/quorvin/broker_public.pem");
}

// The self-signed pair of a fresh installation: the key for root alone, the certificate for this
// machine's name, and the page served over HTTPS as the unit starts the service.
void expect_the_page_served_with_the_installations_pair(const ThrowAwayRoot& root, const std::string& log)
{
    expect_mode(root.file("/etc/quorvin/web-certificate.pem"), 0644);
    expect_mode(root.file("/etc/quorvin/web-key.pem"), 0600);
    EXPECT_NE(root.run("cat /etc/quorvin/web-key.pem", "nobody:nogroup").find("Permission denied"), std::string::npos);
    const std::string name = e2e::command_output("hostname");
    const WebAsItsUnitSays web(root);
    EXPECT_EQ(web.credentials(), 2);
    const std::string check = web.check();
    ASSERT_NE(check.find("status=0"), std::string::npos) << check;
    const auto service = web.start(log);
    ASSERT_TRUE(eventually(
        [&] { return service->error_output().find("serving the page on port 8443") != std::string::npos; }, 10s))
        << service->error_output();
    EXPECT_EQ(page_file(root, name, ""), read_text_file(root.file("/usr/share/quorvin-web/page/index.html")));
    EXPECT_EQ(page_file(root, name, "app.js").size(), fs::file_size(root.file("/usr/share/quorvin-web/page/app.js")));
}

TEST_F(PackagesOnAThrowAwayRoot, InstallServeRemoveAndPurgeOnAThrowAwayRoot)
{
    const ThrowAwayRoot& root = *root_;
    for (const Package& package : packages)
        fs::copy_file(package.deb, root.file("/tmp/" + package.name + ".deb"));

    // quorvin-web first: it takes the broker's values once the broker's configuration is written.
    const std::string install =
        root.run("dpkg -i /tmp/quorvin-web.deb /tmp/quorvin-broker.deb /tmp/quorvin-repeater.deb");
    ASSERT_NE(install.find("status=0"), std::string::npos) << install;
    for (const Package& package : packages) {
        SCOPED_TRACE(package.name);
        EXPECT_TRUE(installed(root, package.name)) << install;
        const std::string unit = package.name + ".service";
        EXPECT_TRUE(fs::is_symlink(root.file("/etc/systemd/system/multi-user.target.wants/" + unit))) << "not enabled";
        EXPECT_NE(root.systemctl_calls().find("start " + unit), std::string::npos) << root.systemctl_calls();
        const std::string verify = root.run("systemd-analyze verify /lib/systemd/system/" + unit);
        EXPECT_EQ(verify, "status=0") << verify;
    }

    const std::string key = root.file("/var/lib/quorvin/broker_private.pem");
    expect_state_of_a_fresh_installation(root);
    // Asked nothing: the machine's own name is the public one.
    const std::string config_text = read_text_file(root.file("/etc/quorvin/broker.ini"));
    const std::string own_names = root.run("hostname; hostname --fqdn");
    EXPECT_NE(own_names.find(ini_value(config_text, "repeaters") + "\n"), std::string::npos)
        << ini_value(config_text, "repeaters") << " is not one of " << own_names;

    // The broker as its unit starts it: the check first, then the service, as the unit's user.
    const std::string unit_text = read_text_file(root.file("/lib/systemd/system/quorvin-broker.service"));
    const std::string user = ini_value(unit_text, "User");
    ASSERT_EQ(user, "quorvin");
    auto as_unit_user = [&](const std::vector<std::string>& command) {
        std::vector<std::string> argv{"/usr/sbin/chroot", "--userspec=" + user + ":" + ini_value(unit_text, "Group"),
                                      root.path()};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    };
    std::string check;
    for (const std::string& word : as_unit_user(unit_command(unit_text, "ExecStartPre")))
        check += e2e::quoted(word) + " ";
    EXPECT_EQ(e2e::run(check + ">/dev/null 2>&1"), 0) << check;
    {
        const std::string log = root.upper() + "/../broker.log";
        Process broker(as_unit_user(unit_command(unit_text, "ExecStart")), {}, log);
        ASSERT_TRUE(eventually(
            [&] { return broker.error_output().find("listening on 0.0.0.0:5555") != std::string::npos; }, 10s))
            << broker.error_output();
        const std::string config = read_text_file(root.file("/etc/quorvin/broker.ini"));
        const ToolKeys keys{
            ini_value(config, "default_cipher_key"),
            CipherParams{ini_value(config, "cipher_step_order"), std::stoi(ini_value(config, "cipher_shift"))},
            read_text_file(root.file("/var/lib/quorvin/broker_public.pem"))};
        BrokerTestClient client(keys, 5555);
        client.exchange_session_key();
        client.send("INSTANT_USER_CONNECT_REQ;" QUORVIN_VERSION ";MAC;");
        const auto reply = client.reply();
        ASSERT_TRUE(reply) << broker.error_output();
        EXPECT_TRUE(std::regex_search(*reply, number_reply_form())) << *reply;
    }
    const std::string repeater_check =
        root.run("/usr/sbin/quorvin-repeater --check-config --config /etc/quorvin/repeater.ini");
    EXPECT_NE(repeater_check.find("status=0"), std::string::npos) << repeater_check;
    expect_the_brokers_values(root);
    expect_the_page_served_with_the_installations_pair(root, root.upper() + "/../web.log");

    const std::string remove = root.run("dpkg --remove quorvin-broker quorvin-repeater quorvin-web");
    ASSERT_NE(remove.find("status=0"), std::string::npos) << remove;
    for (const Package& package : packages) {
        EXPECT_NE(root.systemctl_calls().find("stop " + package.name + ".service"), std::string::npos)
            << root.systemctl_calls();
        EXPECT_FALSE(fs::exists(root.file("/usr/sbin/" + package.name)));
        EXPECT_TRUE(fs::exists(root.file("/etc/quorvin/" + package.service + ".ini")))
            << "removal took the configuration";
    }
    EXPECT_TRUE(fs::exists(key)) << "removal took the key";
    EXPECT_TRUE(fs::exists(root.file("/etc/quorvin/web-key.pem"))) << "removal took the certificate's key";

    const std::string purge = root.run("dpkg --purge quorvin-broker quorvin-repeater quorvin-web");
    ASSERT_NE(purge.find("status=0"), std::string::npos) << purge;
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(root.upper())) {
        const std::string inside = "/" + entry.path().lexically_relative(root.upper()).string();
        // systemd-analyze verify read the manual pages, and man kept formatted copies.
        if (inside.find("quorvin") != std::string::npos && !inside.starts_with("/var/cache/man/"))
            left.push_back(inside);
    }
    EXPECT_TRUE(left.empty()) << "left after purge: " << left.front();
}

// Names in the state folder that an earlier owner of it could have left as links: the key is made
// in a file of its own and put in place by a rename, so no link is ever written through.
TEST_F(PackagesOnAThrowAwayRoot, TheKeyIsNeverWrittenThroughALink)
{
    const ThrowAwayRoot& root = *root_;
    fs::copy_file(broker_package.deb, root.file("/tmp/quorvin-broker.deb"));
    fs::create_directories(root.file("/var/lib/quorvin"));
    std::ofstream(root.file("/etc/victim")) << "kept\n";
    for (const char* name : {"broker_private.pem.new", "broker_public.pem.new"})
        fs::create_symlink("/etc/victim", root.file(std::string("/var/lib/quorvin/") + name));
    const std::string install = root.run("dpkg -i /tmp/quorvin-broker.deb");
    ASSERT_NE(install.find("status=0"), std::string::npos) << install;
    EXPECT_EQ(read_text_file(root.file("/etc/victim")), "kept\n") << "the installation wrote through a link";
    expect_state_of_a_fresh_installation(root);

    // A key that is a link is refused, not taken over.
    fs::remove(root.file("/var/lib/quorvin/broker_private.pem"));
    fs::create_symlink("/etc/victim", root.file("/var/lib/quorvin/broker_private.pem"));
    const std::string again = root.run("dpkg-reconfigure -fnoninteractive quorvin-broker");
    EXPECT_NE(again.find("broker_private.pem is not a plain file"), std::string::npos) << again;
    struct stat victim {};
    ASSERT_EQ(stat(root.file("/etc/victim").c_str(), &victim), 0);
    EXPECT_EQ(victim.st_gid, 0u) << "the installation gave the link's target to the service's group";
}

// quorvin-web on a machine of its own: the unit's check refuses, naming the setting, until the
// operator sets the broker's values; installed later, quorvin-broker hands them over and the
// service is started again. A broker the operator named is kept.
TEST_F(PackagesOnAThrowAwayRoot, TheWebServiceWaitsForTheBrokersValues)
{
    const ThrowAwayRoot& root = *root_;
    for (const Package& package : {web_package, broker_package})
        fs::copy_file(package.deb, root.file("/tmp/" + package.name + ".deb"));
    const std::string install = root.run("dpkg -i /tmp/quorvin-web.deb");
    ASSERT_NE(install.find("status=0"), std::string::npos) << install;
    EXPECT_NE(install.find("set your broker's values in /etc/quorvin/web.ini"), std::string::npos) << install;
    const std::string refused = WebAsItsUnitSays(root).check();
    EXPECT_NE(refused.find("quorvin-web: [web] broker_host is required\nstatus=78"), std::string::npos) << refused;

    const std::string with_broker = root.run("dpkg -i /tmp/quorvin-broker.deb");
    ASSERT_NE(with_broker.find("status=0"), std::string::npos) << with_broker;
    expect_the_brokers_values(root);
    EXPECT_NE(root.systemctl_calls().find("restart quorvin-web.service"), std::string::npos) << root.systemctl_calls();
    const std::string check = WebAsItsUnitSays(root).check();
    EXPECT_NE(check.find("status=0"), std::string::npos) << check;

    // The operator's own broker stays, also when the broker's configuration runs again.
    const std::string config = root.file("/etc/quorvin/web.ini");
    std::string text = read_text_file(config);
    text = std::regex_replace(text, std::regex("^broker_host = .*$", std::regex::multiline),
                              "; broker_host = (your broker's public name)");
    text = std::regex_replace(text, std::regex("^cipher_shift = .*$", std::regex::multiline), "; cipher_shift = 9");
    std::ofstream(config, std::ios::trunc) << text << "broker_host = broker.example.com\n";
    const std::string again = root.run("dpkg-reconfigure -fnoninteractive quorvin-broker && dpkg --triggers-only -a");
    ASSERT_NE(again.find("status=0"), std::string::npos) << again;
    EXPECT_NE(again.find("Processing triggers for quorvin-web"), std::string::npos) << again;
    const std::string kept = read_text_file(config);
    EXPECT_EQ(kept, text + "broker_host = broker.example.com\n");
}

// The installation's pair is made only where neither file is, by a rename, so that a link in their
// place is never written through; the operator's pair is kept, also by an upgrade and by purging.
TEST_F(PackagesOnAThrowAwayRoot, TheWebCertificateIsMadeOnlyWhereNoneIsAndNeverThroughALink)
{
    const ThrowAwayRoot& root = *root_;
    fs::copy_file(web_package.deb, root.file("/tmp/quorvin-web.deb"));
    const std::string certificate = root.file("/etc/quorvin/web-certificate.pem"),
                      key = root.file("/etc/quorvin/web-key.pem");
    fs::create_directories(root.file("/etc/quorvin"));
    std::ofstream(root.file("/etc/victim")) << "kept\n";
    fs::create_symlink("/etc/victim", key);
    const std::string linked = root.run("dpkg -i /tmp/quorvin-web.deb");
    ASSERT_NE(linked.find("status=0"), std::string::npos) << linked;
    EXPECT_EQ(read_text_file(root.file("/etc/victim")), "kept\n") << "the installation wrote through a link";
    EXPECT_TRUE(fs::is_symlink(key));
    EXPECT_FALSE(fs::exists(fs::symlink_status(certificate))) << "a pair was made beside the operator's key";

    fs::remove(key);
    const std::string fresh = root.run("dpkg -i /tmp/quorvin-web.deb");
    ASSERT_NE(fresh.find("status=0"), std::string::npos) << fresh;
    expect_mode(certificate, 0644);
    expect_mode(key, 0600);
    EXPECT_NE(read_text_file(key).find("PRIVATE KEY"), std::string::npos);
    const std::string names =
        e2e::command_output("openssl x509 -noout -ext subjectAltName,basicConstraints -in " + e2e::quoted(certificate));
    EXPECT_NE(names.find("DNS:" + e2e::command_output("hostname")), std::string::npos) << names;
    EXPECT_NE(names.find("CA:FALSE"), std::string::npos) << names;

    // The operator's pair in its place: an upgrade keeps it, and so does purging.
    std::ofstream(certificate, std::ios::trunc) << "the operator's certificate\n";
    std::ofstream(key, std::ios::trunc) << "the operator's key\n";
    const std::string upgrade = root.run("dpkg -i /tmp/quorvin-web.deb && dpkg --purge quorvin-web");
    ASSERT_NE(upgrade.find("status=0"), std::string::npos) << upgrade;
    EXPECT_EQ(read_text_file(certificate), "the operator's certificate\n");
    EXPECT_EQ(read_text_file(key), "the operator's key\n");
    EXPECT_FALSE(fs::exists(root.file("/etc/quorvin/web.ini")));
    EXPECT_FALSE(fs::exists(root.file("/var/lib/quorvin-web")));
}

// An address of the test's own network namespace that is not loopback: one end of a veth pair
// (or a dummy link where veth is missing). Empty when neither can be made.
std::string non_loopback_address()
{
    const std::string address = "10.77.0.1";
    for (const char* link : {"veth peer name quorvin-peer", "dummy"})
        if (e2e::run(std::string("ip link add quorvin-test type ") + link + " 2>/dev/null") == 0 &&
            e2e::run("ip addr add " + address + "/24 dev quorvin-test && ip link set quorvin-test up") == 0) {
            e2e::run("ip link set quorvin-peer up 2>/dev/null");
            return address;
        }
    return {};
}

// The operator's steps: install both packages (answering the one question with an address of this
// namespace other than loopback), make the kits from the portable ones with make-kit
// --from-broker as an ordinary user, hand them out. A session runs through the installed broker
// and repeater, started as their units start them.
TEST_F(PackagesOnAThrowAwayRoot, ASessionThroughKitsMadeFromTheInstalledBroker)
{
    for (const char* program : {"Xvfb", "xdotool", "ip"})
        if (!e2e::on_path(program))
            GTEST_SKIP() << program << " is not installed";
    const ThrowAwayRoot& root = *root_;
    const std::string address = non_loopback_address();
    if (address.empty())
        GTEST_SKIP() << "no veth or dummy link can be made here";
    const std::string folder = temporary_folder("quorvin installed session");
    for (const Package& package : packages)
        fs::copy_file(package.deb, root.file("/tmp/" + package.name + ".deb"));
    for (const char* role : {"user", "admin"})
        fs::copy_file(std::string(QUORVIN_KIT_TARBALL_PREFIX) + role + QUORVIN_KIT_TARBALL_SUFFIX,
                      root.file(std::string("/tmp/") + role + ".tar.gz"));

    std::ofstream(root.file("/tmp/answers")) << "quorvin-broker quorvin-broker/public-name string " << address << "\n";
    const std::string install =
        root.run("debconf-set-selections /tmp/answers && dpkg -i /tmp/quorvin-broker.deb /tmp/quorvin-repeater.deb");
    ASSERT_NE(install.find("status=0"), std::string::npos) << install;
    const std::string config = read_text_file(root.file("/etc/quorvin/broker.ini"));
    EXPECT_EQ(ini_value(config, "repeaters"), address) << install;
    expect_state_of_a_fresh_installation(root);

    // The operator, without root: make-kit of each portable kit makes that role's kit.
    for (const char* role : {"user", "admin"}) {
        const std::string r = role;
        const std::string made_kit = root.run("cd /tmp && mkdir " + r + "-portable && tar -xzf " + r + ".tar.gz -C " +
                                                  r + "-portable && ./" + r + "-portable/*/make-kit --from-broker " +
                                                  "/etc/quorvin/broker.ini " + r + ".tar.gz team-" + r + ".tar.gz",
                                              "nobody:nogroup");
        ASSERT_NE(made_kit.find("status=0"), std::string::npos) << made_kit;
        ASSERT_EQ(
            e2e::run("tar -xzf " + e2e::quoted(root.file("/tmp/team-" + r + ".tar.gz")) + " -C " + e2e::quoted(folder)),
            0);
        const std::string ini = read_text_file(folder + "/team-" + r + "/quorvin.ini");
        for (const char* key : {"default_broker_host", "fallback_broker_host"})
            EXPECT_EQ(ini_value(ini, key), address) << role << " " << key;
        for (const char* key : {"default_cipher_key", "cipher_step_order", "cipher_shift"})
            EXPECT_EQ(ini_value(ini, key), ini_value(config, key)) << role << " " << key;
        EXPECT_EQ(read_text_file(folder + "/team-" + r + "/broker_public.pem"),
                  read_text_file(root.file("/var/lib/quorvin/broker_public.pem")));
    }

    // The services as their units start them: the broker as its user, the repeater as a user of its own.
    const std::string unit_text = read_text_file(root.file("/lib/systemd/system/quorvin-broker.service"));
    const std::string repeater_unit = read_text_file(root.file("/lib/systemd/system/quorvin-repeater.service"));
    auto in_root = [&](const std::string& user, const std::vector<std::string>& command) {
        std::vector<std::string> argv{"/usr/sbin/chroot", "--userspec=" + user, root.path()};
        argv.insert(argv.end(), command.begin(), command.end());
        return std::make_unique<Process>(argv, std::map<std::string, std::string>{},
                                         folder + "/" + fs::path(command.front()).filename().string() + ".log");
    };
    const ToolKeys keys{
        ini_value(config, "default_cipher_key"),
        CipherParams{ini_value(config, "cipher_step_order"), std::stoi(ini_value(config, "cipher_shift"))},
        read_text_file(root.file("/var/lib/quorvin/broker_public.pem"))};
    const e2e::Services services(address, keys, in_root("quorvin:quorvin", unit_command(unit_text, "ExecStart")),
                                 in_root("nobody:nogroup", unit_command(repeater_unit, "ExecStart")));

    const e2e::Display user_display(800, 600, folder), admin_display(1280, 1024, folder);
    const e2e::Kit user("user", address, folder, folder + "/team-user");
    const e2e::Kit admin("admin", address, folder, folder + "/team-admin");
    // The user side's tool in a process namespace of its own: it finds its session's programs by
    // their words among the processes it sees, and sessions of other suites on this machine hold them too.
    e2e::SessionParts parts{services,
                            user_display,
                            admin_display,
                            user,
                            admin,
                            folder,
                            {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"}};
    auto admin_side = admin.start(admin_display);
    const std::string window = e2e::admin_ready(parts);
    ASSERT_FALSE(window.empty());
    EXPECT_FALSE(e2e::session_round(parts, *admin_side, window, e2e::Round{{0xff, 0, 0}, {0, 0, 0xff}}).empty());
    if (!HasFailure())
        fs::remove_all(folder);
}

} // namespace
