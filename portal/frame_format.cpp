#include "frame_format.h"

#include <array>
#include <cstring>
#include <utility>

namespace quorvin::portal {

namespace {

constexpr std::array<std::pair<std::string_view, PixelFormat>, 10> format_names{{
    {"BGRx", PixelFormat::bgrx},
    {"RGBx", PixelFormat::rgbx},
    {"xRGB", PixelFormat::xrgb},
    {"xBGR", PixelFormat::xbgr},
    {"BGRA", PixelFormat::bgra},
    {"RGBA", PixelFormat::rgba},
    {"ARGB", PixelFormat::argb},
    {"ABGR", PixelFormat::abgr},
    {"RGB", PixelFormat::rgb},
    {"BGR", PixelFormat::bgr},
}};

bool same_as_framebuffer(PixelFormat format)
{
    return format == PixelFormat::bgrx || format == PixelFormat::bgra;
}

} // namespace

PixelLayout layout_of(PixelFormat format)
{
    switch (format) {
    case PixelFormat::bgrx: return {4, 2, 1, 0, -1};
    case PixelFormat::rgbx: return {4, 0, 1, 2, -1};
    case PixelFormat::xrgb: return {4, 1, 2, 3, -1};
    case PixelFormat::xbgr: return {4, 3, 2, 1, -1};
    case PixelFormat::bgra: return {4, 2, 1, 0, 3};
    case PixelFormat::rgba: return {4, 0, 1, 2, 3};
    case PixelFormat::argb: return {4, 1, 2, 3, 0};
    case PixelFormat::abgr: return {4, 3, 2, 1, 0};
    case PixelFormat::rgb: return {3, 0, 1, 2, -1};
    case PixelFormat::bgr: return {3, 2, 1, 0, -1};
    }
    return {4, 2, 1, 0, -1};
}

std::optional<PixelFormat> pixel_format_named(std::string_view name)
{
    for (const auto& [format_name, format] : format_names)
        if (format_name == name)
            return format;
    return std::nullopt;
}

void convert_frame(const FrameView& source, std::uint8_t* target, std::ptrdiff_t target_stride)
{
    const PixelLayout layout = layout_of(source.format);
    const std::size_t row_bytes = std::size_t(source.width) * framebuffer_bytes_per_pixel;
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* from = source.data + y * source.stride;
        std::uint8_t* to = target + y * target_stride;
        if (same_as_framebuffer(source.format)) {
            std::memcpy(to, from, row_bytes);
            continue;
        }
        for (int x = 0; x < source.width; ++x, from += layout.bytes, to += framebuffer_bytes_per_pixel) {
            to[0] = from[layout.blue];
            to[1] = from[layout.green];
            to[2] = from[layout.red];
            to[3] = 0;
        }
    }
}

void extract_alpha(const FrameView& source, std::uint8_t* target)
{
    const PixelLayout layout = layout_of(source.format);
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* from = source.data + y * source.stride;
        for (int x = 0; x < source.width; ++x, from += layout.bytes)
            *target++ = layout.alpha < 0 ? 0xff : from[layout.alpha];
    }
}

} // namespace quorvin::portal
