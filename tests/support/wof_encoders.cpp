/*
 * Produces compressed test data in the formats of Windows' file compression, with encoders made
 * for variety rather than a good ratio. Both encoders work alike: a greedy search turns the input
 * into tokens, their frequencies give code lengths, and the canonical codes of those lengths write
 * the tokens through a bit writer. Data is cut into chunks, each is encoded by itself, and the
 * chunks are joined behind a table of offsets. A seeded generator supplies content that exercises
 * the different paths, and wimcapture can supply a stream from an independent encoder.
 */
#include "tests/support/wof_encoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace {

void append32(Bytes& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// The canonical codes of `lengths`: in order of length, then of symbol.
std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& lengths) {
  std::vector<uint32_t> codes(lengths.size(), 0);
  uint32_t next = 0;
  for (uint32_t length = 1; length <= 16; ++length) {
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      if (lengths[symbol] == length) {
        codes[symbol] = next++;
      }
    }
    next <<= 1;
  }
  return codes;
}

// A match found by the greedy search: its length (0 for a literal) and
// offset back from the position.
struct Match {
  uint32_t length;
  uint32_t offset;
};

// The longest match at `position` among the last `maxOffset` bytes, no
// longer than `maxLength` nor past `end`; `preferred` offsets are tried
// first and win ties (the repeated offsets of LZX).
Match longestMatch(const Bytes& data, size_t position, size_t end, uint32_t maxOffset,
                   uint32_t maxLength, uint32_t minLength,
                   const std::vector<uint32_t>& preferred = {}) {
  Match best{0, 0};
  auto tryOffset = [&](uint32_t offset) {
    // Such an offset would point at the byte itself or before the start of the data. The starting
    // repeated offsets of LZX can do so at position 0.
    if (offset == 0 || offset > position) {
      return;
    }
    uint32_t length = 0;
    // The source may run into the bytes being matched: in "aaaaa", position 1 with offset 1
    // matches 4 bytes. A decoder that copies byte by byte rebuilds such a run.
    while (position + length < end && length < maxLength &&
           data[position + length] == data[position + length - offset]) {
      ++length;
    }
    // Only a strictly longer match replaces the best one, so among equals the offset tried first
    // wins: a preferred one, or else the nearest.
    if (length >= minLength && length > best.length) {
      best = Match{length, offset};
    }
  };
  for (uint32_t offset : preferred) {
    tryOffset(offset);
  }
  uint32_t limit = static_cast<uint32_t>(std::min<size_t>(position, maxOffset));
  // Near offsets all, far ones in steps: enough for the test data.
  for (uint32_t offset = 1; offset <= limit; offset += offset < 2048 ? 1 : 7) {
    tryOffset(offset);
  }
  return best;
}

// ---- LZXPRESS Huffman -----------------------------------------------------

// Bits in 16-bit words, most significant first, with bytes between them:
// each word's place is kept free, two ahead, the way the decoder reads
// them.
class XpressWriter {
 public:
  explicit XpressWriter(Bytes& out) : out_(out) {
    first_ = out_.size();
    second_ = first_ + 2;
    out_.resize(out_.size() + 4, 0);
  }

  void bits(uint32_t count, uint32_t value) {
    for (uint32_t i = count; i > 0; --i) {
      word_ = (word_ << 1) | ((value >> (i - 1)) & 1);
      // Waits for the 17th bit, not the 16th. The decoder fetches its next word only when it runs
      // short, so reserving a place as soon as a word is full would put that place ahead of length
      // bytes the decoder reads first.
      if (++held_ == 17) {
        flushWord();
      }
    }
  }

  void byte(uint32_t value) { out_.push_back(static_cast<uint8_t>(value)); }

  // The last word into its place; the one after it stays zeros.
  void finish() {
    if (held_ > 0) {
      // Moves the remaining bits to the top of the word, where the decoder takes them first.
      putLe16(out_, first_, (word_ << (16 - held_)) & 0xFFFF);
    }
  }

 private:
  // The 16 bits before the newest one are a whole word: into its place.
  void flushWord() {
    putLe16(out_, first_, (word_ >> 1) & 0xFFFF);
    // The 17th bit stays behind as the first of the next word. That word goes to the second place,
    // and a new second place opens at the present end, after the bytes written so far.
    word_ &= 1;
    held_ = 1;
    first_ = second_;
    second_ = out_.size();
    out_.resize(out_.size() + 2, 0);
  }

  Bytes& out_;
  size_t first_;
  size_t second_;
  uint32_t word_ = 0;
  uint32_t held_ = 0;
};

struct XpressToken {
  uint32_t symbol;
  uint32_t length;  // of a match, less 3
  uint32_t offset;
};

// Gives 2 for 5 and 0 for both 0 and 1. The value must be below 2^31, or the shift would reach the
// full width.
uint32_t highestBit(uint32_t value) {
  uint32_t bit = 0;
  while (value >> (bit + 1) != 0) {
    ++bit;
  }
  return bit;
}

}  // namespace

// Returns one length per symbol, 0 for those that do not occur. The code may leave some patterns
// unused: frequencies 3 and 1 give lengths 1 and 2, so the codes are 0 and 10, and 11 stands for
// nothing.
std::vector<uint8_t> huffmanLengths(const std::vector<uint32_t>& frequencies, uint32_t maxLength) {
  uint64_t total = 0;
  for (uint32_t frequency : frequencies) {
    total += frequency;
  }
  std::vector<uint8_t> lengths(frequencies.size(), 0);
  if (total == 0) {
    return lengths;
  }
  // Shannon's lengths, cut to the longest allowed; then, while the code
  // asks for more than there is, the shortest code that can grow does.
  for (size_t i = 0; i < frequencies.size(); ++i) {
    if (frequencies[i] != 0) {
      double bits = std::ceil(std::log2(static_cast<double>(total) / frequencies[i]));
      // The lower bound matters when only one symbol occurs: its logarithm is 0, yet it still
      // needs a bit to be written.
      lengths[i] = static_cast<uint8_t>(std::clamp(bits, 1.0, static_cast<double>(maxLength)));
    }
  }
  // Adds up the share of code space each length takes, in units of the longest code. A prefix code
  // exists only while the sum is at most 2^maxLength.
  auto kraft = [&] {
    uint64_t sum = 0;
    for (uint8_t length : lengths) {
      if (length != 0) {
        sum += uint64_t{1} << (maxLength - length);
      }
    }
    return sum;
  };
  // Frequencies 10, 1, 1, 1 with a limit of 2 start as lengths 1, 2, 2, 2, a sum of 5 where 4 is
  // allowed. Growing the shortest gives 2, 2, 2, 2 and a sum of exactly 4. The shortest code frees
  // the most space per added bit.
  while (kraft() > (uint64_t{1} << maxLength)) {
    size_t shortest = lengths.size();
    for (size_t i = 0; i < lengths.size(); ++i) {
      if (lengths[i] != 0 && lengths[i] < maxLength &&
          (shortest == lengths.size() || lengths[i] < lengths[shortest])) {
        shortest = i;
      }
    }
    if (shortest == lengths.size()) {
      throw std::runtime_error("more symbols than codes of the longest length");
    }
    ++lengths[shortest];
  }
  return lengths;
}

// Each block of up to 65536 bytes has its own code table and bit stream. Matches stop at the
// block's end but may reach back into earlier blocks. Empty input still gives one block, holding
// just the table and the end symbol.
Bytes encodeXpressHuffman(const Bytes& data, uint32_t maxMatch, bool useMatches) {
  Bytes out;
  for (size_t blockStart = 0; blockStart < data.size() || blockStart == 0; blockStart += 65536) {
    size_t blockEnd = std::min(data.size(), blockStart + 65536);
    std::vector<XpressToken> tokens;
    for (size_t position = blockStart; position < blockEnd;) {
      Match match =
          useMatches ? longestMatch(data, position, blockEnd, 65535, maxMatch, 3) : Match{0, 0};
      if (match.length == 0) {
        tokens.push_back({data[position], 0, 0});
        ++position;
        continue;
      }
      uint32_t lengthLess3 = match.length - 3;
      uint32_t offsetBits = highestBit(match.offset);
      // The symbol holds the offset's highest bit number and the length less 3, capped at 15.
      // Length 20 at offset 5 gives 256 + (2 << 4) + 15 = 303, then a byte of 2 for the rest of
      // the length, then two bits, 01, for 5 - 4.
      tokens.push_back({256 + (offsetBits << 4) + std::min<uint32_t>(lengthLess3, 15), lengthLess3,
                        match.offset});
      position += match.length;
    }
    tokens.push_back({256, 0, 1});  // the end of the stream: a match of offset 1 never used
    std::vector<uint32_t> frequencies(512, 0);
    for (const XpressToken& token : tokens) {
      ++frequencies[token.symbol];
    }
    // At most 15, because the table below gives each length half a byte: even symbols in the low
    // half, odd ones in the high half.
    std::vector<uint8_t> lengths = huffmanLengths(frequencies, 15);
    std::vector<uint32_t> codes = canonicalCodes(lengths);
    for (size_t i = 0; i < 256; ++i) {
      out.push_back(static_cast<uint8_t>(lengths[2 * i] | lengths[2 * i + 1] << 4));
    }
    // Must come after the table is written, as the writer reserves its first two words at the
    // present end of `out`.
    XpressWriter writer(out);
    for (const XpressToken& token : tokens) {
      writer.bits(lengths[token.symbol], codes[token.symbol]);
      if (token.symbol < 256) {
        continue;
      }
      // Long lengths follow as bytes between the words. From 270 on, the byte 255 announces the
      // whole value instead of the rest: a match of 300 has 297 here and is written as 255, 0x29,
      // 0x01.
      if (token.length >= 15) {
        uint32_t rest = token.length - 15;
        if (rest < 255) {
          writer.byte(rest);
        } else {
          writer.byte(255);
          if (token.length <= 0xFFFF) {
            writer.byte(token.length & 0xFF);
            writer.byte(token.length >> 8);
          } else {
            writer.byte(0);
            writer.byte(0);
            for (int i = 0; i < 4; ++i) {
              writer.byte((token.length >> (8 * i)) & 0xFF);
            }
          }
        }
      }
      // The highest bit is implied by the symbol, so only the bits below it are written. They come
      // after the length bytes, the order in which the decoder reads them.
      uint32_t offsetBits = (token.symbol - 256) >> 4;
      writer.bits(offsetBits, token.offset - (uint32_t{1} << offsetBits));
    }
    writer.finish();
    if (blockEnd >= data.size()) {
      break;
    }
  }
  return out;
}

// ---- LZX ------------------------------------------------------------------

namespace {

constexpr uint32_t kPositionSlots = 30;
constexpr uint32_t kMainSymbols = 256 + 8 * kPositionSlots;
// Lengths 9 to 257, one symbol each; shorter matches fit in the main symbol's length header.
constexpr uint32_t kLengthSymbols = 249;

uint32_t slotExtraBits(uint32_t slot) { return slot < 4 ? 0 : (slot - 2) / 2; }

// The first offset value of a slot, the sum of the sizes of the slots before it: 0, 1, 2, 3, 4, 6,
// 8, 12, 16 for slots 0 to 8.
uint32_t slotBase(uint32_t slot) {
  uint32_t base = 0;
  for (uint32_t s = 0; s < slot; ++s) {
    base += uint32_t{1} << slotExtraBits(s);
  }
  return base;
}

// Bits in 16-bit little-endian words, most significant bit first.
class LzxWriter {
 public:
  explicit LzxWriter(Bytes& out) : out_(out) {}

  // Words go out as soon as they are full, unlike in XpressWriter, since no bytes are mixed into
  // the bits. A count of 0 writes nothing.
  void bits(uint32_t count, uint32_t value) {
    for (uint32_t i = count; i > 0; --i) {
      word_ = (word_ << 1) | ((value >> (i - 1)) & 1);
      if (++held_ == 16) {
        emit();
      }
    }
  }

  // To the next word boundary; a whole word of padding at a boundary.
  void align() {
    if (held_ == 0) {
      bits(16, 0);
    } else {
      bits(16 - held_, 0);
    }
  }

  void finish() {
    if (held_ != 0) {
      bits(16 - held_, 0);
    }
  }

 private:
  void emit() {
    out_.push_back(static_cast<uint8_t>(word_));
    out_.push_back(static_cast<uint8_t>(word_ >> 8));
    word_ = 0;
    held_ = 0;
  }

  Bytes& out_;
  uint32_t word_ = 0;
  uint32_t held_ = 0;
};

struct PretreeItem {
  uint32_t symbol;
  uint32_t extraCount;  // bits of `extra`
  uint32_t extra;
  uint32_t change;  // for 19: the pretree symbol of the length
};

// Writes lengths [first, end) against `previous` through a pretree, using
// runs of zeros (17, 18) and of one length (19), and updates `previous`.
void writeLengths(LzxWriter& writer, const std::vector<uint8_t>& lengths,
                  std::vector<uint8_t>& previous, uint32_t first, uint32_t end) {
  std::vector<PretreeItem> items;
  for (uint32_t i = first; i < end;) {
    uint32_t zeros = 0;
    while (i + zeros < end && lengths[i + zeros] == 0) {
      ++zeros;
    }
    if (zeros >= 20) {
      uint32_t run = std::min<uint32_t>(zeros, 51);
      items.push_back({18, 5, run - 20, 0});
      i += run;
      continue;
    }
    if (zeros >= 4) {
      uint32_t run = std::min<uint32_t>(zeros, 19);
      items.push_back({17, 4, run - 4, 0});
      i += run;
      continue;
    }
    uint32_t same = 1;
    while (i + same < end && lengths[i + same] == lengths[i] && same < 5) {
      ++same;
    }
    // Lengths are sent as the difference from the previous block's, modulo 17, as they range from
    // 0 to 16. Going from 5 to 7 gives (5 + 17 - 7) % 17 = 15, and the decoder gets 7 back from (5
    // + 17 - 15) % 17.
    uint32_t change = (previous[i] + 17 - lengths[i]) % 17;
    if (same >= 4 && lengths[i] != 0) {
      // Covers 4 or 5 equal lengths. The change is measured from the first symbol's previous
      // length, and the result holds for the whole run.
      items.push_back({19, 1, same - 4, change});
      i += same;
      continue;
    }
    items.push_back({change, 0, 0, 0});
    ++i;
  }
  std::vector<uint32_t> frequencies(20, 0);
  for (const PretreeItem& item : items) {
    ++frequencies[item.symbol];
    // A run also writes its change as a pretree symbol, which must be counted or it might have no
    // code.
    if (item.symbol == 19) {
      ++frequencies[item.change];
    }
  }
  std::vector<uint8_t> pretree = huffmanLengths(frequencies, 15);
  std::vector<uint32_t> codes = canonicalCodes(pretree);
  // The pretree's own lengths take four bits each, hence the limit of 15 above.
  for (uint8_t length : pretree) {
    writer.bits(4, length);
  }
  for (const PretreeItem& item : items) {
    writer.bits(pretree[item.symbol], codes[item.symbol]);
    writer.bits(item.extraCount, item.extra);
    if (item.symbol == 19) {
      writer.bits(pretree[item.change], codes[item.change]);
    }
  }
  for (uint32_t i = first; i < end; ++i) {
    previous[i] = lengths[i];
  }
}

struct LzxToken {
  uint32_t mainSymbol;
  uint32_t lengthSymbol;  // when the length header is 7
  uint32_t slot;
  uint32_t footer;  // the offset's extra bits
};

}  // namespace

// Turns the relative target of each E8 call into an absolute one, so that repeated calls to one
// address become equal bytes; a decoder reverses this. Works in place, with positions counted from
// the start of `data`.
void translateE8(Bytes& data) {
  // Also keeps the unsigned `data.size() - 10` below from wrapping around.
  if (data.size() <= 10) {
    return;
  }
  const int32_t fileSize = 12000000;
  for (size_t i = 0; i < data.size() - 10;) {
    if (data[i] != 0xE8) {
      ++i;
      continue;
    }
    int32_t position = static_cast<int32_t>(i);
    uint32_t raw = data[i + 1] | data[i + 2] << 8 | data[i + 3] << 16 |
                   static_cast<uint32_t>(data[i + 4]) << 24;
    int32_t relative = static_cast<int32_t>(raw);
    if (relative >= -position && relative < fileSize) {
      // At position 100, a target of 50 becomes 150. A target of 11999950 would pass the file size
      // when added, so it becomes -50, which keeps the mapping reversible. Targets outside the
      // tested range stay as they are.
      int32_t absolute = relative < fileSize - position ? relative + position : relative - fileSize;
      uint32_t value = static_cast<uint32_t>(absolute);
      for (int b = 0; b < 4; ++b) {
        data[i + 1 + b] = static_cast<uint8_t>(value >> (8 * b));
      }
    }
    // Skips the four target bytes too, so that an E8 among them is not taken for another call.
    i += 5;
  }
}

// Encodes one chunk as the planned blocks, whose sizes must add up to the data exactly. The
// previous code lengths and the three repeated offsets carry over from block to block, as they do
// in the decoder, so they must be updated in step with what is written.
Bytes encodeLzx(const Bytes& original, const std::vector<LzxBlockPlan>& blocks) {
  Bytes data = original;
  translateE8(data);
  Bytes out;
  LzxWriter writer(out);
  std::vector<uint8_t> previousMain(kMainSymbols, 0);
  std::vector<uint8_t> previousLength(kLengthSymbols, 0);
  std::vector<uint32_t> repeated = {1, 1, 1};
  size_t position = 0;
  for (const LzxBlockPlan& block : blocks) {
    size_t end = position + block.size;
    if (end > data.size()) {
      throw std::runtime_error("LZX blocks larger than the data");
    }
    writer.bits(3, block.type);
    // One bit stands for the usual size of 32768; any other size follows in 16 bits and so must be
    // below 65536.
    if (block.size == 32768) {
      writer.bits(1, 1);
    } else {
      writer.bits(1, 0);
      writer.bits(16, block.size);
    }
    if (block.type == 3) {
      // The raw bytes go straight to `out`, past the writer, so the writer must hold no bits at
      // this point.
      writer.align();
      for (uint32_t offset : repeated) {
        append32(out, offset);
      }
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(position),
                 data.begin() + static_cast<std::ptrdiff_t>(end));
      // Pads to a whole word, because the next block's bits are read in 16-bit words.
      if (block.size % 2 != 0) {
        out.push_back(0);
      }
      position = end;
      continue;
    }
    std::vector<LzxToken> tokens;
    while (position < end) {
      // Tries the repeated offsets first, as they cost no footer bits. The length limit of 257 is
      // the largest the length symbols can express.
      Match match = longestMatch(data, position, end, 32768 - 3, 257, 3, repeated);
      if (match.length == 0) {
        tokens.push_back({data[position], 0, 0, 0});
        ++position;
        continue;
      }
      uint32_t slot = 0;
      uint32_t footer = 0;
      auto found = std::find(repeated.begin(), repeated.end(), match.offset);
      if (found != repeated.end()) {
        slot = static_cast<uint32_t>(found - repeated.begin());
        // Swaps rather than shifts: a hit on 30 in {10, 20, 30} leaves {30, 20, 10}.
        std::swap(repeated[0], repeated[slot]);
      } else {
        // Slots 0 to 2 mean repeated offsets, so real offsets are stored 2 higher and begin at
        // slot 3. Offset 11 becomes 13, which falls in slot 7 (from 12) with a footer of 1.
        uint32_t formatted = match.offset + 2;
        slot = 3;
        while (slot + 1 < kPositionSlots && slotBase(slot + 1) <= formatted) {
          ++slot;
        }
        footer = formatted - slotBase(slot);
        repeated = {match.offset, repeated[0], repeated[1]};
      }
      // Lengths 2 to 8 fit the header as 0 to 6, while 7 says that a length symbol follows. A
      // match of 20 has header 7 and length symbol 11.
      uint32_t lengthHeader = std::min<uint32_t>(match.length - 2, 7);
      tokens.push_back(
          {256 + slot * 8 + lengthHeader, match.length - 2 - lengthHeader, slot, footer});
      position += match.length;
    }
    bool aligned = block.type == 2;
    std::vector<uint32_t> mainFrequencies(kMainSymbols, 0);
    std::vector<uint32_t> lengthFrequencies(kLengthSymbols, 0);
    std::vector<uint32_t> alignedFrequencies(8, 0);
    for (const LzxToken& token : tokens) {
      ++mainFrequencies[token.mainSymbol];
      if (token.mainSymbol >= 256 && (token.mainSymbol & 7) == 7) {
        ++lengthFrequencies[token.lengthSymbol];
      }
      // Must pick the same tokens as the writing loop below, or an aligned symbol could be left
      // without a code.
      if (token.mainSymbol >= 256 && aligned && slotExtraBits(token.slot) >= 3) {
        ++alignedFrequencies[token.footer & 7];
      }
    }
    std::vector<uint8_t> mainLengths = huffmanLengths(mainFrequencies, 16);
    std::vector<uint8_t> lengthLengths = huffmanLengths(lengthFrequencies, 16);
    // At most 7, since each of these eight lengths is sent in three bits, ahead of the other
    // trees.
    std::vector<uint8_t> alignedLengths = huffmanLengths(alignedFrequencies, 7);
    if (aligned) {
      for (uint8_t length : alignedLengths) {
        writer.bits(3, length);
      }
    }
    // Literals and matches are sent as two ranges with separate pretrees, though they form one
    // code.
    writeLengths(writer, mainLengths, previousMain, 0, 256);
    writeLengths(writer, mainLengths, previousMain, 256, kMainSymbols);
    writeLengths(writer, lengthLengths, previousLength, 0, kLengthSymbols);
    std::vector<uint32_t> mainCodes = canonicalCodes(mainLengths);
    std::vector<uint32_t> lengthCodes = canonicalCodes(lengthLengths);
    std::vector<uint32_t> alignedCodes = canonicalCodes(alignedLengths);
    for (const LzxToken& token : tokens) {
      writer.bits(mainLengths[token.mainSymbol], mainCodes[token.mainSymbol]);
      if (token.mainSymbol < 256) {
        continue;
      }
      if ((token.mainSymbol & 7) == 7) {
        writer.bits(lengthLengths[token.lengthSymbol], lengthCodes[token.lengthSymbol]);
      }
      uint32_t extra = slotExtraBits(token.slot);
      if (token.slot < 3) {
        continue;
      }
      // The low three footer bits go through the aligned code, the ones above as they are. In slot
      // 10, with four extra bits, a footer of 13 is written as the bit 1 and the aligned symbol 5.
      if (aligned && extra >= 3) {
        writer.bits(extra - 3, token.footer >> 3);
        writer.bits(alignedLengths[token.footer & 7], alignedCodes[token.footer & 7]);
      } else {
        writer.bits(extra, token.footer);
      }
    }
  }
  if (position != data.size()) {
    throw std::runtime_error("LZX blocks smaller than the data");
  }
  writer.finish();
  return out;
}

// The table has one entry fewer than there are chunks, since the first begins at 0. Offsets count
// from the table's end: chunks of 100, 50 and 70 bytes have the entries 100 and 150.
Bytes wofStream(const std::vector<Bytes>& chunks, bool wideTable) {
  Bytes stream;
  uint64_t offset = 0;
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    offset += chunks[i].size();
    for (int b = 0; b < (wideTable ? 8 : 4); ++b) {
      stream.push_back(static_cast<uint8_t>(offset >> (8 * b)));
    }
  }
  for (const Bytes& chunk : chunks) {
    stream.insert(stream.end(), chunk.begin(), chunk.end());
  }
  return stream;
}

// Makes 24 bytes: an 8-byte header and the four 32-bit fields its length of 16 covers.
Bytes wofReparseValue(uint32_t algorithm, uint32_t provider) {
  Bytes value;
  append32(value, 0x80000017);  // IO_REPARSE_TAG_WOF
  value.push_back(16);          // bytes of reparse data
  value.push_back(0);
  value.push_back(0);
  value.push_back(0);
  append32(value, 1);  // WOF_EXTERNAL_INFO: version
  append32(value, provider);
  append32(value, 1);  // FILE_PROVIDER_EXTERNAL_INFO: version
  append32(value, algorithm);
  return value;
}

// The same seed repeats the same bytes from run to run, and a shorter size gives a prefix of a
// longer one, because the size only decides where the data is cut.
Bytes sampleContent(size_t size, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 12345;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  static const char* const kWords[] = {"the ",   "cluster ", "record ", "stream ", "of ",
                                       "chunk ", "volume ",  "file ",   "and ",    "data\n"};
  Bytes data;
  while (data.size() < size) {
    // Picks a kind of content: text, code with E8 calls, records, runs of one byte or noise.
    // Together they give the encoders short and long matches, repeated offsets and stretches of
    // literals.
    switch (next() % 5) {
      case 0:
        for (int i = 0; i < 40; ++i) {
          const char* word = kWords[next() % 10];
          data.insert(data.end(), word, word + strlen(word));
        }
        break;
      case 1:
        for (int i = 0; i < 30; ++i) {
          // push ebp; call rel32 (near, backward, far beyond the translation)
          data.push_back(0x55);
          data.push_back(0xE8);
          int32_t targets[] = {static_cast<int32_t>(next() % 4096),
                               -static_cast<int32_t>(next() % 2048), 0x7FFFFFF0,
                               static_cast<int32_t>(12000000 + next() % 100)};
          uint32_t target = static_cast<uint32_t>(targets[next() % 4]);
          for (int b = 0; b < 4; ++b) {
            data.push_back(static_cast<uint8_t>(target >> (8 * b)));
          }
          data.push_back(0xC3);
        }
        break;
      case 2: {
        uint32_t id = next();
        for (int i = 0; i < 12; ++i) {
          // Neighbouring records differ only in their counter, so their matches keep coming back
          // to offset 11.
          const uint8_t record[] = {
              'R', 'E', 'C', static_cast<uint8_t>(i), static_cast<uint8_t>(id), 0, 0, 1, 2, 3, 4};
          data.insert(data.end(), record, record + sizeof record);
        }
        break;
      }
      case 3:
        // Runs of up to 2063 bytes, far beyond LZX's longest match, so one run takes several
        // matches.
        data.insert(data.end(), 64 + next() % 2000, static_cast<uint8_t>(next()));
        break;
      default:
        for (uint32_t i = 0, count = 16 + next() % 300; i < count; ++i) {
          data.push_back(static_cast<uint8_t>(next()));
        }
        break;
    }
  }
  data.resize(size);
  return data;
}

uint32_t wofChunkBytes(uint32_t algorithm) {
  switch (algorithm) {
    case 1:
      return 32768;
    case 2:
      return 8192;
    case 3:
      return 16384;
    default:
      return 4096;
  }
}

// Each chunk is encoded without reference to the others, so each can be decoded by itself. The
// last one may be shorter.
std::vector<Bytes> wofChunks(const Bytes& data, uint32_t algorithm) {
  uint32_t chunkBytes = wofChunkBytes(algorithm);
  std::vector<Bytes> chunks;
  for (size_t start = 0; start < data.size(); start += chunkBytes) {
    size_t end = std::min(data.size(), start + chunkBytes);
    Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(start),
                data.begin() + static_cast<std::ptrdiff_t>(end));
    uint32_t size = static_cast<uint32_t>(piece.size());
    Bytes packed;
    if (algorithm == 1) {
      // Chunks take turns between one verbatim block, one aligned block and a mix of three with an
      // uncompressed one in the middle. A mixed chunk of 32768 bytes splits into 10922, 10922 and
      // 10924.
      size_t turn = chunks.size() % 3;
      std::vector<LzxBlockPlan> blocks = {{turn == 0 ? 1u : 2u, size}};
      if (turn == 2 && size >= 3) {
        blocks = {{1, size / 3}, {3, size / 3}, {2, size - 2 * (size / 3)}};
      }
      packed = encodeLzx(piece, blocks);
    } else {
      packed = encodeXpressHuffman(piece);
    }
    // A chunk that does not shrink is stored as it is. Packed chunks are strictly smaller, so a
    // reader can tell the two apart by size.
    chunks.push_back(packed.size() < piece.size() ? packed : piece);
  }
  return chunks;
}

Bytes wimcaptureStream(const Bytes& data, uint32_t algorithm, const std::string& work) {
  requireTool("wimcapture");
  std::string source = work + "/wim-source";
  std::string wim = work + "/capture.wim";
  // Clears what an earlier call may have left in `work`, so that the capture holds just this
  // content.
  runProgram({"rm", "-rf", source, wim});
  runProgram({"mkdir", "-p", source});
  writeFileBytes(source + "/content", data);
  std::string compress = algorithm == 1 ? "--compress=lzx" : "--compress=xpress";
  ProcessResult capture = runProgram({"wimcapture", source, wim, compress,
                                      "--chunk-size=" + std::to_string(wofChunkBytes(algorithm)),
                                      "--no-acls", "--threads=1"});
  EXPECT_EQ(capture.exitCode, 0) << capture.out << capture.err;
  Bytes image = readFileBytes(wim);
  // The WIM header's blob table (at 0x30: a 7-byte size, flags, offset,
  // original size), whose 50-byte entries begin with such a header too.
  auto header = [](const Bytes& bytes, size_t at, uint64_t& size, uint8_t& flags, uint64_t& offset,
                   uint64_t& original) {
    auto le = [&bytes](size_t from, int count) {
      uint64_t value = 0;
      for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | bytes.at(from + static_cast<size_t>(i));
      }
      return value;
    };
    size = le(at, 7);
    flags = bytes.at(at + 7);
    offset = le(at + 8, 8);
    original = le(at + 16, 8);
  };
  uint64_t size = 0, offset = 0, original = 0;
  uint8_t flags = 0;
  header(image, 0x30, size, flags, offset, original);
  Bytes table(image.begin() + static_cast<std::ptrdiff_t>(offset),
              image.begin() + static_cast<std::ptrdiff_t>(offset + size));
  for (size_t at = 0; at + 50 <= table.size(); at += 50) {
    header(table, at, size, flags, offset, original);
    const uint8_t kMetadata = 0x02, kCompressed = 0x04;
    // The content is recognised by its original size, which is enough with a single file captured
    // once metadata is ruled out. Data that wimcapture stores uncompressed is not matched and ends
    // in the failure below.
    if ((flags & kMetadata) == 0 && (flags & kCompressed) != 0 && original == data.size()) {
      return Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                   image.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
  }
  ADD_FAILURE() << "no compressed resource of " << data.size() << " bytes in " << wim;
  return Bytes{};
}
