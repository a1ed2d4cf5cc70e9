// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A private Xvfb display of a session test, and what it shows.

#include "private_xvfb.h"

#include <string>

namespace e2e {

struct Colour {
    unsigned char r, g, b;
};

// The tool's fixed ports (broker 5555, repeater 5500 and 5901) on a loopback address picked
// from the process number. When another program holds them on every address, the process
// moves into a network namespace of its own where the system allows it. Empty when neither works.
std::string private_loopback_host();
// Brings up the loopback interface of a network namespace just entered.
bool loopback_up();

class Display {
public:
    Display(int width, int height, const std::string& folder);
    const std::string& name() const { return server_.name(); }
    int width() const { return server_.width(); }
    int height() const { return server_.height(); }
    // Root background: the left half in one colour, the right half in the other.
    void paint_halves(Colour left, Colour right) const;
    // Pixels of the whole screen within a small distance of the colour.
    long pixels_near(Colour colour) const;
    void save_png(const std::string& path) const;

private:
    PrivateXvfb server_;
};

// What a display shows of a two-colour background, counted on the display that has it.
struct Pattern {
    Colour left, right;
    long left_pixels = 0, right_pixels = 0;
};
Pattern pattern_seen_on(const Display& display, Colour left, Colour right);
// Nearly all of the pattern's pixels are on the display (in the viewer's window).
bool shows(const Display& display, const Pattern& pattern);

} // namespace e2e
