// Where the local program is found: the one host and port it listens on,
// and every text derived from them (the Host header it expects, the page's
// origin and address). Fixed, because the page and the browser's saved
// data are tied to this origin.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace identity {

inline constexpr std::string_view listenHost = "127.0.0.1";
inline constexpr unsigned short listenPort = 17671;

namespace detail {

// Fixed-size text built at compile time.
template <std::size_t N>
struct Text {
    std::array<char, N> chars{};
    std::size_t size = 0;
    constexpr void append(std::string_view part) {
        for (char c : part) chars[size++] = c;
    }
    constexpr void append(unsigned number) {
        char digits[10]{};
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number);
        while (n) chars[size++] = digits[--n];
    }
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

constexpr auto join(std::string_view before, std::string_view after) {
    Text<64> text;
    text.append(before);
    text.append(listenHost);
    text.append(std::string_view(":"));
    text.append(unsigned{listenPort});
    text.append(after);
    return text;
}

inline constexpr auto hostText = join("", "");
inline constexpr auto originText = join("http://", "");
inline constexpr auto pageText = join("http://", "/");

}  // namespace detail

// "127.0.0.1:17671": the listen address and the Host header the page sends.
inline constexpr std::string_view listenAddress = detail::hostText.view();
// "http://127.0.0.1:17671": the page's origin.
inline constexpr std::string_view localOrigin = detail::originText.view();
// "http://127.0.0.1:17671/": the page's address.
inline constexpr std::string_view pageAddress = detail::pageText.view();

}  // namespace identity
