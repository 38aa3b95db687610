#include "platform/zip/Crc32.h"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVANE_CRC_CLMUL 1
#endif

namespace zip {

namespace {

std::uint32_t ZlibCrc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, p, chunk));
    p += chunk;
    n -= chunk;
  }
  return crc;
}

#ifdef QUORVANE_CRC_CLMUL
// Folding by carry-less multiplication after Gopal et al., "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction" (Intel, 2009), with the bit-reflected constants for
// the polynomial 0x04C11DB7. Takes the inverted running CRC and len >= 64, a multiple of 16.
#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CLMUL_TARGET inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Folds x forward by the distance that k encodes and adds the next block.
CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

alignas(16) const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};  // folds 512 bits
alignas(16) const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};  // folds 128 bits
alignas(16) const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
alignas(16) const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

// Folds the rest of buf (len a multiple of 16) into the four lanes that stand for the 64 bytes
// before it, then reduces them to the CRC.
CLMUL_TARGET std::uint32_t FinishClmul(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const std::uint8_t* buf, std::size_t len) {
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  while (len >= 64) {
    x1 = fold(x1, k, load(buf));
    x2 = fold(x2, k, load(buf + 16));
    x3 = fold(x3, k, load(buf + 32));
    x4 = fold(x4, k, load(buf + 48));
    buf += 64;
    len -= 64;
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  while (len >= 16) {
    x1 = fold(x1, k, load(buf));
    buf += 16;
    len -= 16;
  }
  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x10);
  x2 = _mm_and_si128(x2, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

CLMUL_TARGET std::uint32_t FoldClmul(std::uint32_t crc, const std::uint8_t* buf, std::size_t len) {
  const __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  return FinishClmul(x1, load(buf + 16), load(buf + 32), load(buf + 48), buf + 64, len - 64);
}

// The same with 256-bit registers where the processor multiplies in both halves at once: eight
// lanes, 128 bytes a step, folded down to four lanes for the rest. Takes len >= 128.
#define WIDE_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

WIDE_TARGET inline __m256i load256(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

WIDE_TARGET inline __m256i fold256(__m256i x, __m256i k, __m256i next) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x11), _mm256_clmulepi64_epi128(x, k, 0x00)), next);
}

WIDE_TARGET std::uint32_t FoldClmulWide(std::uint32_t crc, const std::uint8_t* buf, std::size_t len) {
  alignas(16) static const std::uint64_t k1024[] = {0x01e88ef372, 0x014a7fe880};  // folds 1024 bits
  __m256i y0 = _mm256_xor_si256(load256(buf), _mm256_inserti128_si256(_mm256_setzero_si256(), _mm_cvtsi32_si128(static_cast<int>(crc)), 0));
  __m256i y1 = load256(buf + 32), y2 = load256(buf + 64), y3 = load256(buf + 96);
  buf += 128;
  len -= 128;
  __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(k1024)));
  while (len >= 128) {
    y0 = fold256(y0, k, load256(buf));
    y1 = fold256(y1, k, load256(buf + 32));
    y2 = fold256(y2, k, load256(buf + 64));
    y3 = fold256(y3, k, load256(buf + 96));
    buf += 128;
    len -= 128;
  }
  k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(k1k2)));
  y0 = fold256(y0, k, y2);
  y1 = fold256(y1, k, y3);
  return FinishClmul(_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1), _mm256_castsi256_si128(y1),
                     _mm256_extracti128_si256(y1, 1), buf, len);
}

// The same with 512-bit registers where the processor has them: sixteen lanes, 256 bytes a
// step, folded down to the 256-bit form's eight lanes and on as it does. Takes len >= 256; for
// a small whole read it halves the check's share of the read.
#define ZMM_TARGET __attribute__((target("avx512f,avx2,vpclmulqdq,pclmul,sse4.1")))

ZMM_TARGET inline __m512i fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_xor_si512(_mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x11), _mm512_clmulepi64_epi128(x, k, 0x00)), next);
}

ZMM_TARGET std::uint32_t FoldClmulZmm(std::uint32_t crc, const std::uint8_t* buf, std::size_t len) {
  alignas(16) static const std::uint64_t k2048[] = {0x011542778a, 0x01322d1430};  // folds 2048 bits
  alignas(16) static const std::uint64_t k1024[] = {0x01e88ef372, 0x014a7fe880};
  __m512i z[4];
  for (int i = 0; i < 4; ++i) z[i] = _mm512_loadu_si512(buf + 64 * i);
  z[0] = _mm512_xor_si512(z[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  buf += 256;
  len -= 256;
  const __m512i k = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(k2048)));
  while (len >= 256) {
    for (int i = 0; i < 4; ++i) z[i] = fold512(z[i], k, _mm512_loadu_si512(buf + 64 * i));
    buf += 256;
    len -= 256;
  }
  // The four registers' halves, 32 bytes apart, folded to the last 128 bytes, then 64.
  __m256i y[8];
  for (int i = 0; i < 4; ++i) {
    y[2 * i] = _mm512_castsi512_si256(z[i]);
    y[2 * i + 1] = _mm512_extracti64x4_epi64(z[i], 1);
  }
  __m256i k2 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(k1024)));
  for (int i = 0; i < 4; ++i) y[i + 4] = fold256(y[i], k2, y[i + 4]);
  k2 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(k1k2)));
  y[6] = fold256(y[4], k2, y[6]);
  y[7] = fold256(y[5], k2, y[7]);
  return FinishClmul(_mm256_castsi256_si128(y[6]), _mm256_extracti128_si256(y[6], 1), _mm256_castsi256_si128(y[7]),
                     _mm256_extracti128_si256(y[7], 1), buf, len);
}

bool HasZmmClmul() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return has;
}

bool HasWideClmul() {
  static const bool has = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") &&
                          __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

bool HasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
#ifdef QUORVANE_CRC_CLMUL
  if (len >= 64 && HasClmul()) {
    const std::size_t folded = len & ~static_cast<std::size_t>(15);
    if (folded >= 256 && HasWideClmul()) crc = ~(HasZmmClmul() ? FoldClmulZmm(~crc, data, folded) : FoldClmulWide(~crc, data, folded));
    else crc = ~FoldClmul(~crc, data, folded);
    data += folded;
    len -= folded;
  }
#endif
  return ZlibCrc(crc, data, len);
}

}  // namespace zip
