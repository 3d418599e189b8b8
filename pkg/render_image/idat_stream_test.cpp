#include "pkg/render_image/idat_stream.h"

#include "pkg/render_image/deflate_writer.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_pictures::BitWriter;

// A block with codes of its own. Its code lengths are sent with a complete
// code-length code (0-15: 5 bits, 16: 2, 17 and 18: 3) unless pre says otherwise;
// each entry of seq is a code-length symbol with its extra bits.
struct LengthSymbol {
  unsigned sym;
  unsigned extra = 0;
};
struct Dynamic {
  Dynamic(unsigned l, unsigned d) : nlen(l), ndist(d) {}
  unsigned nlen, ndist;
  std::array<uint8_t, 19> pre = {2, 3, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};  // in the sent order
  std::vector<LengthSymbol> seq;
};

constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

void WriteDynamicHeader(BitWriter& w, const Dynamic& d) {
  w.Bits(d.nlen - 257, 5);
  w.Bits(d.ndist - 1, 5);
  w.Bits(static_cast<uint32_t>(d.pre.size()) - 4, 4);
  std::vector<uint8_t> pre(19, 0);
  for (size_t i = 0; i < d.pre.size(); ++i) {
    w.Bits(d.pre[i], 3);
    pre[kOrder[i]] = d.pre[i];
  }
  const std::vector<uint32_t> codes = test_pictures::CanonicalCodes(pre);
  for (const LengthSymbol& s : d.seq) {
    w.Codeword(codes[s.sym], pre[s.sym]);
    if (s.sym == 16) w.Bits(s.extra, 2);
    if (s.sym == 17) w.Bits(s.extra, 3);
    if (s.sym == 18) w.Bits(s.extra, 7);
  }
}

// Code-length symbols that send lens one by one.
std::vector<LengthSymbol> Plain(const std::vector<uint8_t>& lens) {
  std::vector<LengthSymbol> seq;
  for (uint8_t l : lens) seq.push_back({l});
  return seq;
}

// The deflate data wrapped as zlib wraps it, with the Adler-32 of what it should
// make.
std::vector<uint8_t> Wrap(const std::vector<uint8_t>& deflate, const std::string& made, uint8_t cmf = 0x78) {
  std::vector<uint8_t> out;
  out.push_back(cmf);
  out.push_back(static_cast<uint8_t>((31 - (cmf * 256u) % 31) % 31));
  for (uint8_t b : deflate) out.push_back(b);
  const uLong a = adler32(1, reinterpret_cast<const Bytef*>(made.data()), static_cast<uInt>(made.size()));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(a >> s));
  return out;
}

struct Verdict {
  bool ok = false;
  std::string bytes;
};

// zlib's own inflate of the whole stream, expecting size bytes.
Verdict Zlib(const std::vector<uint8_t>& stream, size_t size) {
  Verdict v;
  std::string out(size + 1, '\0');
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return v;
  zs.next_in = const_cast<Bytef*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  v.ok = rc == Z_STREAM_END && zs.total_out == size && zs.avail_in == 0;
  v.bytes = out.substr(0, size);
  inflateEnd(&zs);
  return v;
}

// The stream read as the row decode reads it: parts of part_size bytes, reads of
// read_size, then the end. in_place: the bytes taken where they lie, the size
// given as the hint.
Verdict Ours(const std::vector<uint8_t>& stream, size_t size, size_t part_size, size_t read_size,
             bool in_place = false) {
  Verdict v;
  std::vector<std::span<const uint8_t>> parts;
  for (size_t pos = 0; pos < stream.size(); pos += part_size) {
    parts.emplace_back(stream.data() + pos, std::min(part_size, stream.size() - pos));
  }
  render_image::IdatStream s;
  if (!s.OpenParts(parts, in_place ? size : 0)) return v;
  v.bytes.resize(size);
  for (size_t pos = 0; pos < size; pos += read_size) {
    const size_t n = std::min(read_size, size - pos);
    if (in_place) {
      const uint8_t* p = s.Next(n);
      if (p == nullptr) return v;
      std::memcpy(v.bytes.data() + pos, p, n);
    } else if (!s.Read(reinterpret_cast<uint8_t*>(v.bytes.data() + pos), n)) {
      return v;
    }
  }
  v.ok = s.AtEnd();
  return v;
}

// made: what the stream makes where it is taken, or what a laxer decoder would
// make of it (its check value and the size asked for), so that the fault alone
// decides; taken: zlib's verdict.
struct Case {
  const char* name;
  std::vector<uint8_t> stream;
  std::string made;
  bool taken;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto fixed = [](const std::vector<std::pair<unsigned, int>>& syms) {
    // Literal/length symbols, each with a distance symbol (or -1), in one last
    // fixed block; lengths and distances take no extra bits here.
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(1, 2);
    for (auto [sym, dist] : syms) {
      w.FixedLiteral(sym);
      if (dist >= 0) w.FixedDistance(static_cast<unsigned>(dist));
    }
    return w;
  };
  {
    BitWriter w = fixed({{'a', -1}, {'b', -1}, {257, 1}, {256, -1}});  // "ab" then 3 bytes from 2 back
    cases.push_back({"fixed codes, a match", Wrap(w.bytes, "ababa"), "ababa", true});
  }
  for (unsigned sym : {286u, 287u}) {
    // Read as a length of 258 by a laxer decoder.
    BitWriter w = fixed({{'a', -1}, {sym, 0}, {256, -1}});
    const std::string lax(259, 'a');
    cases.push_back({"fixed length symbol 286 or 287", Wrap(w.bytes, lax), lax, false});
  }
  for (unsigned sym : {30u, 31u}) {
    // Read as a distance of 24577 by a laxer decoder, with 30000 bytes before it.
    std::string lax;
    for (int i = 0; i < 30000; ++i) lax += static_cast<char>('a' + i % 26);
    BitWriter w;
    w.Stored(std::vector<uint8_t>(lax.begin(), lax.end()), false);
    w.Bits(1, 1);
    w.Bits(1, 2);
    w.FixedLiteral(257);
    w.FixedDistance(sym);
    w.Bits(0, 13);
    w.FixedLiteral(256);
    lax += lax.substr(lax.size() - 24577, 3);
    cases.push_back({"fixed distance symbol 30 or 31", Wrap(w.bytes, lax), lax, false});
  }
  {
    BitWriter w = fixed({{'a', -1}, {257, 1}, {256, -1}});  // 2 back, 1 made
    cases.push_back({"a distance past the start", Wrap(w.bytes, "aaaa"), "aaaa", false});
  }
  {
    // A 256-byte window named in the header, a match 300 back: zlib keeps 32 KiB
    // whatever the header says, and takes it.
    std::string made(300, 'x');
    BitWriter w;
    w.Stored(std::vector<uint8_t>(made.begin(), made.end()), false);
    w.Bits(1, 1);
    w.Bits(1, 2);
    w.FixedLiteral(265);  // 11 + 1 extra bit: 12 bytes
    w.Bits(1, 1);
    w.FixedDistance(16);  // 257 + 7 extra bits: 300
    w.Bits(43, 7);
    w.FixedLiteral(256);
    made += std::string(12, 'x');
    cases.push_back({"a distance past the header's small window", Wrap(w.bytes, made, 0x08), made, true});
  }
  {
    BitWriter w;
    w.Stored({'x', 'y', 'z'}, false);  // a stored block, then a last fixed one
    w.Bits(1, 1);
    w.Bits(1, 2);
    w.FixedLiteral(256);
    cases.push_back({"stored then fixed", Wrap(w.bytes, "xyz"), "xyz", true});
    BitWriter bad;
    bad.Bits(1, 1);
    bad.Bits(0, 2);
    bad.Aligned({3, 0, 3, 0, 'x', 'y', 'z'});  // NLEN not LEN's complement
    cases.push_back({"stored lengths that disagree", Wrap(bad.bytes, "xyz"), "xyz", false});
  }
  {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(3, 2);
    w.Bits(0, 16);
    cases.push_back({"block type 3", Wrap(w.bytes, ""), "", false});
  }
  // Dynamic blocks. lit(n) is n literal/length lengths with 'a' and the end of the
  // block at 1 bit each: a complete code.
  auto lit_ab = [] {
    std::vector<uint8_t> lens(257, 0);
    lens['a'] = 1;
    lens[256] = 1;
    return lens;
  };
  auto dynamic = [](const Dynamic& d, const std::vector<std::pair<uint32_t, unsigned>>& codewords) {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(2, 2);
    WriteDynamicHeader(w, d);
    for (auto [code, len] : codewords) w.Codeword(code, len);
    return w;
  };
  {
    Dynamic d{257, 1};
    std::vector<uint8_t> lens = lit_ab();
    lens.push_back(0);  // no distance code at all
    d.seq = Plain(lens);
    // 'a' is codeword 0, the end 1.
    BitWriter w = dynamic(d, {{0, 1}, {0, 1}, {1, 1}});
    cases.push_back({"literals with an empty distance code", Wrap(w.bytes, "aa"), "aa", true});
  }
  {
    Dynamic d{257, 1};
    std::vector<uint8_t> lens(257, 0);
    lens[256] = 1;  // a single 1-bit codeword: zlib's one incomplete code
    lens.push_back(0);
    d.seq = Plain(lens);
    BitWriter w = dynamic(d, {{0, 1}});
    cases.push_back({"a single 1-bit end-of-block code", Wrap(w.bytes, ""), "", true});
    BitWriter unused = dynamic(d, {{1, 1}, {0, 1}});
    cases.push_back({"the unused codeword of a single-codeword code", Wrap(unused.bytes, ""), "", false});
  }
  {
    Dynamic d{258, 1};
    std::vector<uint8_t> lens = lit_ab();
    lens['a'] = 1;
    lens[256] = 2;
    lens.push_back(2);  // symbol 257: a match of 3
    lens.push_back(1);  // distance 1, one 1-bit codeword
    d.seq = Plain(lens);
    // 'a' 0, the end 10, 257 11; distance 1 is 0.
    BitWriter w = dynamic(d, {{0, 1}, {3, 2}, {0, 1}, {2, 2}});
    cases.push_back({"a single 1-bit distance code", Wrap(w.bytes, "aaaa"), "aaaa", true});
  }
  {
    Dynamic d{257, 2};
    std::vector<uint8_t> lens = lit_ab();
    lens.push_back(2);
    lens.push_back(2);  // two 2-bit distance codewords: incomplete
    d.seq = Plain(lens);
    BitWriter w = dynamic(d, {{0, 1}, {1, 1}});
    cases.push_back({"an incomplete distance code", Wrap(w.bytes, "a"), "a", false});
  }
  {
    Dynamic d{257, 1};
    std::vector<uint8_t> lens = lit_ab();
    lens['b'] = 2;  // over-subscribed
    lens.push_back(0);
    d.seq = Plain(lens);
    BitWriter w = dynamic(d, {{0, 1}, {1, 1}});
    cases.push_back({"an over-subscribed literal code", Wrap(w.bytes, "a"), "a", false});
  }
  {
    Dynamic d{257, 1};
    std::vector<uint8_t> lens(257, 0);
    lens['a'] = 1;
    lens.push_back(1);
    d.seq = Plain(lens);
    BitWriter w = dynamic(d, {{0, 1}});
    cases.push_back({"no end-of-block code", Wrap(w.bytes, "a"), "a", false});
  }
  {
    Dynamic d{257, 1};
    std::vector<uint8_t> lens = lit_ab();
    lens.push_back(0);
    d.seq = Plain(lens);
    d.pre = {2, 3, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6};  // symbol 15 longer: incomplete
    BitWriter w = dynamic(d, {{0, 1}, {1, 1}});
    cases.push_back({"an incomplete code-length code", Wrap(w.bytes, "a"), "a", false});
    d.pre = {2, 3, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 4};  // over-subscribed
    BitWriter over = dynamic(d, {{0, 1}, {1, 1}});
    cases.push_back({"an over-subscribed code-length code", Wrap(over.bytes, "a"), "a", false});
  }
  {
    // The code lengths with repeats: 97 zeros ('a' is symbol 97), a 1, 138 + 20 zeros,
    // a 1 for the end and a 0 for the one distance length.
    Dynamic d{257, 1};
    d.seq = {{18, 86}, {1}, {18, 127}, {18, 9}, {1}, {0}};
    BitWriter w = dynamic(d, {{0, 1}, {1, 1}});
    cases.push_back({"repeats of zeros", Wrap(w.bytes, "a"), "a", true});
    // 255 zeros, a 1 for byte 255, then one repeat of it for the end of the block
    // and both distance codewords.
    Dynamic across{257, 2};
    across.seq = {{18, 127}, {18, 106}, {1}, {16, 0}};
    BitWriter w2 = dynamic(across, {{0, 1}, {1, 1}});
    cases.push_back({"a repeat across into the distance lengths", Wrap(w2.bytes, "\xff"), "\xff", true});
    Dynamic past{257, 1};
    past.seq = {{18, 86}, {1}, {18, 127}, {18, 9}, {1}, {16, 0}};  // 3 copies, 1 place left
    BitWriter w3 = dynamic(past, {{0, 1}, {1, 1}});
    cases.push_back({"a repeat past the last length", Wrap(w3.bytes, "a"), "a", false});
    Dynamic first{257, 1};
    first.seq = {{16, 0}, {18, 83}, {1}, {18, 127}, {18, 9}, {1}, {0}};  // zeros if taken as zeros
    BitWriter w4 = dynamic(first, {{0, 1}, {1, 1}});
    cases.push_back({"a repeat with nothing before it", Wrap(w4.bytes, "a"), "a", false});
  }
  {
    // Lengths for every code sent, so only their number is wrong.
    Dynamic d{287, 1};
    std::vector<uint8_t> lens = lit_ab();
    lens.resize(287 + 1, 0);
    d.seq = Plain(lens);
    BitWriter w = dynamic(d, {{0, 1}, {1, 1}});
    cases.push_back({"287 literal/length codes", Wrap(w.bytes, "a"), "a", false});
    Dynamic e{257, 31};
    lens = lit_ab();
    lens.resize(257 + 31, 0);
    e.seq = Plain(lens);
    BitWriter w2 = dynamic(e, {{0, 1}, {1, 1}});
    cases.push_back({"31 distance codes", Wrap(w2.bytes, "a"), "a", false});
  }
  {
    BitWriter w = fixed({{'a', -1}, {'b', -1}});
    cases.push_back({"no end of the block", Wrap(w.bytes, "ab"), "ab", false});
    BitWriter whole = fixed({{'a', -1}, {256, -1}});
    std::vector<uint8_t> good = Wrap(whole.bytes, "a");
    std::vector<uint8_t> bad_check = good;
    bad_check.back() ^= 1;
    cases.push_back({"a wrong check value", bad_check, "a", false});
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    cases.push_back({"a byte after the check value", trailing, "a", false});
    std::vector<uint8_t> short_check(good.begin(), good.end() - 1);
    cases.push_back({"a check value cut short", short_check, "a", false});
  }
  return cases;
}

TEST(IdatStream, TakesAndRefusesEachStreamAsZlibDoes) {
  for (const Case& c : Cases()) {
    const size_t size = c.made.size();
    const Verdict z = Zlib(c.stream, size);
    // The expectation is zlib's own answer; the table says what that is.
    EXPECT_EQ(z.ok, c.taken) << c.name << " (zlib)";
    for (size_t part_size : {size_t{1}, size_t{3}, c.stream.size()}) {
      for (size_t read_size : {size_t{1}, size_t{5}, size_t{1} << 20}) {
        for (bool in_place : {false, true}) {
          const Verdict ours = Ours(c.stream, size, part_size, read_size, in_place);
          EXPECT_EQ(ours.ok, z.ok) << c.name << ", parts of " << part_size << ", reads of " << read_size
                                   << (in_place ? ", in place" : "");
          if (ours.ok && z.ok) {
            EXPECT_EQ(ours.bytes, c.made) << c.name;
          }
        }
      }
    }
  }
}

// Long streams as zlib makes them at every level and strategy: every path of the
// decoder (matches near the ends of the output and of the parts, stored blocks
// across parts, the window slid many times) against zlib's bytes.
TEST(IdatStream, ZlibsOwnStreamsComeOutWhole) {
  std::string data;
  uint32_t state = 7;
  for (int i = 0; i < 20000; ++i) {
    state = state * 1664525u + 1013904223u;
    // Runs, repeats from far back and noise, as image rows have them.
    const int kind = static_cast<int>(state >> 29);
    if (kind < 3) {
      data += static_cast<char>(state >> 8);
    } else if (kind < 6 && data.size() > 40000) {
      const size_t from = data.size() - 1 - (state >> 8) % 32768;
      data += data.substr(from, 1 + (state >> 3) % 300);
    } else {
      data += std::string(1 + (state >> 4) % 40, static_cast<char>(kind));
    }
  }
  for (int level : {0, 1, 6, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
      std::vector<uint8_t> stream(compressBound(static_cast<uLong>(data.size())));
      z_stream zs{};
      ASSERT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
      zs.next_in = reinterpret_cast<Bytef*>(data.data());
      zs.avail_in = static_cast<uInt>(data.size());
      zs.next_out = stream.data();
      zs.avail_out = static_cast<uInt>(stream.size());
      ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
      stream.resize(zs.total_out);
      deflateEnd(&zs);
      for (size_t part_size : {size_t{8192}, size_t{1} << 30}) {
        for (bool in_place : {false, true}) {
          const Verdict ours = Ours(stream, data.size(), part_size, 4097, in_place);
          EXPECT_TRUE(ours.ok) << "level " << level << ", strategy " << strategy << ", parts of " << part_size;
          EXPECT_TRUE(ours.bytes == data) << "level " << level << ", strategy " << strategy;
          // One byte short, one too many: refused either way.
          EXPECT_FALSE(Ours(stream, data.size() - 1, part_size, 4097, in_place).ok);
          EXPECT_FALSE(Ours(stream, data.size() + 1, part_size, 4097, in_place).ok);
        }
        // Reads larger than the window holds at once.
        EXPECT_TRUE(Ours(stream, data.size(), part_size, size_t{700} << 10, true).bytes == data);
      }
    }
  }
}

}  // namespace
