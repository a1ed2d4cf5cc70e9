// SPDX-License-Identifier: GPL-2.0-or-later
#include "crypto/host_identity.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace quorvin::crypto;

const char* const linux_ifconfig = "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
                                   "        inet 127.0.0.1  netmask 255.0.0.0\n"
                                   "        loop  txqueuelen 1000  (Local Loopback)\n"
                                   "\n"
                                   "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                                   "        inet 10.0.0.5  netmask 255.255.255.0\n"
                                   "        ether 02:42:ac:11:00:02  txqueuelen 0  (Ethernet)\n"
                                   "eth1: flags=4163<UP>  mtu 1500\n"
                                   "        ether 02:42:ac:11:00:03  txqueuelen 0  (Ethernet)\n";

const char* const ip_link = "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n"
                            "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
                            "2: eth0@if5: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue\n"
                            "    link/ether 0a:58:0a:f4:01:07 brd ff:ff:ff:ff:ff:ff link-netnsid 0\n";

struct MacCase {
    const char* name;
    std::string output;
    std::string expected;
};

TEST(HostMacAddress, FirstAddressLineOfRecordedListings)
{
    const MacCase cases[] = {
        {"macOS ether line", "en0: flags=8863<UP>\n\tether 02:00:5e:0a:1b:2c \n", "02:00:5E:0A:1B:2C"},
        {"eight-byte lladdr", "fw0: flags=8863\n\tlladdr 00:0a:95:ff:fe:12:34:56\n", "00:0A:95:12:34:56"},
        {"Linux ifconfig, first interface wins", linux_ifconfig, "02:42:AC:11:00:02"},
        {"ip link", ip_link, "0A:58:0A:F4:01:07"},
        {"no address line", "lo0: flags=8049<UP,LOOPBACK>\n\tinet 127.0.0.1\n", ""},
        {"capital Ether does not match", "\tEther 02:00:5e:0a:1b:2c\n", ""},
        {"no output", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mac_from_interface_listing(c.output), c.expected) << c.name;
}

TEST(HostMacAddress, ThisMachineGivesAnAddressOrNothing)
{
    const std::string mac = host_mac_address();
    EXPECT_TRUE(mac.empty() || mac.size() == 17) << mac;
}

TEST(RandomText, AlphabetLengthAndIndependence)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    std::set<std::string> seen;
    std::array<int, 256> counts{};
    for (int i = 0; i < 2000; ++i) {
        const std::string t = random_text(32);
        ASSERT_EQ(t.size(), 32u);
        for (char c : t) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << c;
            ++counts[static_cast<unsigned char>(c)];
        }
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 2000u) << "two texts repeated";
    // 64000 draws: every character expected ~1032 times; a biased reduction would skew the first ones.
    for (char c : alphabet) {
        EXPECT_GT(counts[static_cast<unsigned char>(c)], 850) << c;
        EXPECT_LT(counts[static_cast<unsigned char>(c)], 1220) << c;
    }
    EXPECT_EQ(random_text(1).size(), 1u);
}

} // namespace
