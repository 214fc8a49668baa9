#pragma once

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace kvtx::fuzz {

// Reads a fuzz input front to back. Reading past the end gives zeros and empty texts, so every
// input, however short, is a valid case.
class FuzzInput
{
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    [[nodiscard]] std::uint8_t byte()
    {
        return m_pos < m_size ? m_data[m_pos++] : 0;
    }
    [[nodiscard]] std::uint16_t u16()
    {
        const std::uint16_t lo = byte();
        return std::uint16_t(lo | (std::uint16_t(byte()) << 8));
    }
    [[nodiscard]] std::uint32_t u32()
    {
        const std::uint32_t lo = u16();
        return lo | (std::uint32_t(u16()) << 16);
    }
    [[nodiscard]] std::int32_t i32() { return std::int32_t(u32()); }
    [[nodiscard]] double f64()
    {
        std::uint64_t bits = u32();
        bits |= std::uint64_t(u32()) << 32;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // A field preceded by its length: one byte, or two (little-endian) when wide; cut short at
    // the end of the input.
    [[nodiscard]] std::span<const std::uint8_t> field(bool wide = false)
    {
        std::size_t len = wide ? u16() : byte();
        len = std::min(len, remaining());
        const std::span<const std::uint8_t> out(m_data + m_pos, len);
        m_pos += len;
        return out;
    }
    [[nodiscard]] QString text()
    {
        const std::span<const std::uint8_t> f = field();
        return QString::fromUtf8(reinterpret_cast<const char*>(f.data()), qsizetype(f.size()));
    }
    [[nodiscard]] std::span<const std::uint8_t> rest()
    {
        const std::span<const std::uint8_t> out(m_data + m_pos, remaining());
        m_pos = m_size;
        return out;
    }
    [[nodiscard]] std::size_t remaining() const { return m_size - m_pos; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// A broken promise of the code under test: report it and abort, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

inline void check(bool ok, const char* what, const QString& detail = {})
{
    if (!ok)
        fail(what, detail);
}

} // namespace kvtx::fuzz
