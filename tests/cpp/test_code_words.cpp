// Packed genotype codes: each build of the loops (baseline and, where the CPU has it,
// AVX2) against the per-sample reference, at every sample count around the 16-, 32- and
// 64-sample edges, with every code; then whole main tracks and dosage files written
// through each build against the reference encoders.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "pgen/base_diff.h"
#include "pgen/block_input.h"
#include "pgen/code_words.h"
#include "pgen/variant_record.h"
#include "code_words_reference.h"
#include "reference_encoders.h"
#include "temp_path.h"

namespace {

namespace words = korvane::words;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint64_t>;
using korvane::PgenWriter;

constexpr int NA = INT_MIN;

std::vector<uint32_t> SampleCounts() {
  std::vector<uint32_t> counts;
  for (uint32_t n = 1; n <= 200; ++n) counts.push_back(n);
  for (uint32_t n : {255u, 256u, 257u, 1000u, 1023u, 1024u, 1025u, 4099u}) counts.push_back(n);
  return counts;
}

// Runs body once per build the CPU can run, and names the build in failures.
void ForEachIsa(const std::function<void()> &body) {
  const words::Isa active = words::ActiveIsa();
  for (const words::Isa isa : {words::Isa::kBaseline, words::Isa::kAvx2}) {
    if (isa == words::Isa::kAvx2 && !words::CpuHasAvx2()) {
      std::printf("[ note ] this CPU has no AVX2: its build is not run\n");
      continue;
    }
    words::UseIsa(isa);
    SCOPED_TRACE(isa == words::Isa::kAvx2 ? "AVX2 build" : "baseline build");
    body();
  }
  words::UseIsa(active);
}

// Code arrays of n samples: one code throughout (each of the four), two codes, all four.
std::vector<Bytes> CodeCases(uint32_t n, std::mt19937 &rng) {
  std::vector<Bytes> cases;
  for (uint8_t code = 0; code < 4; ++code) cases.emplace_back(n, code);
  for (uint32_t spread : {2u, 4u, 4u}) {
    Bytes codes(n);
    for (uint8_t &c : codes) c = static_cast<uint8_t>(rng() % spread);
    cases.push_back(codes);
  }
  return cases;
}

Words Packed(const Bytes &codes) {
  Words out(words::WordCount(uint32_t(codes.size())) + 1, ~0ull);
  words::reference::PackCodes(codes.data(), uint32_t(codes.size()), out.data());
  out.pop_back();
  return out;
}

TEST(CodeWords, PackCountAndCompareAgreeWithTheReference) {
  ForEachIsa([] {
    std::mt19937 rng(31);
    for (uint32_t n : SampleCounts()) {
      const std::vector<Bytes> cases = CodeCases(n, rng);
      for (const Bytes &codes : cases) {
        // One word more than needed, to see that nothing is written past the end.
        Words fast(words::WordCount(n) + 1, 0x1234);
        words::PackCodes(codes.data(), n, fast.data());
        ASSERT_EQ(fast.back(), 0x1234u) << n;
        fast.pop_back();
        const Words expected = Packed(codes);
        ASSERT_EQ(fast, expected) << n;

        uint32_t got[4], want[4];
        words::CountCodes(expected.data(), n, got);
        words::reference::CountCodes(expected.data(), n, want);
        for (int c = 0; c < 4; ++c) ASSERT_EQ(got[c], want[c]) << n << " code " << c;

        for (const Bytes &base : cases) {
          const Words packedBase = Packed(base);
          const words::DiffCounts a = words::CountDiffs(expected.data(), packedBase.data(), n);
          const words::DiffCounts b =
              words::reference::CountDiffs(expected.data(), packedBase.data(), n);
          ASSERT_EQ(a.plain, b.plain) << n;
          ASSERT_EQ(a.swapped, b.swapped) << n;
        }
      }
    }
  });
}

TEST(CodeWords, DosageColumnsPackLikeTheReferenceAndRefuseEveryBadValue) {
  ForEachIsa([] {
    std::mt19937 rng(32);
    const int values[] = {0, 1, 2, NA};
    for (uint32_t n : SampleCounts()) {
      std::vector<int> column(n);
      for (int &d : column) d = values[rng() % 4];
      Words fast(words::WordCount(n)), expected(words::WordCount(n));
      uint32_t counts[4], expectedCounts[4];
      ASSERT_TRUE(words::PackDosages(column.data(), n, fast.data(), counts)) << n;
      ASSERT_TRUE(words::reference::PackDosages(column.data(), n, expected.data())) << n;
      ASSERT_EQ(fast, expected) << n;
      words::reference::CountCodes(expected.data(), n, expectedCounts);
      for (int c = 0; c < 4; ++c) ASSERT_EQ(counts[c], expectedCounts[c]) << n << " code " << c;
      if (n > 130 && n % 97 != 0) continue;
      // Each bad value at every position, in the vector lanes and in the tail.
      for (int bad : {3, -1, 4, 255, 1000, INT_MAX, NA + 1}) {
        for (uint32_t at = 0; at < n; ++at) {
          std::vector<int> broken = column;
          broken[at] = bad;
          ASSERT_FALSE(words::PackDosages(broken.data(), n, fast.data(), counts))
              << n << " at " << at << " value " << bad;
        }
      }
    }
  });
}

// A writer with the widths of an open one and no file.
void Prepare(PgenWriter &w, uint32_t n, bool compact) {
  const korvane::PgenLayout layout = korvane::ComputePgenLayout(n, 1, false, 2);
  w.sampleCount = n;
  w.variantCount = 1;
  w.maxAlleles = layout.maxAlleles;
  w.sampleIndexBytes = layout.sampleIndexBytes;
  w.genoCodes.assign(n, 0);
  korvane::SetCompactMode(w, compact);
}

// Variants of n samples that change a little from one to the next, now and then with
// 0 and 2 exchanged, so that every form is chosen, against the base and not.
TEST(CodeWords, MainTracksFromPackedCodesMatchTheReferenceEncoders) {
  ForEachIsa([] {
    std::mt19937 rng(33);
    uint32_t forms[8] = {0};
    for (uint32_t n : SampleCounts()) {
      for (const bool compact : {false, true}) {
        PgenWriter fast, ref;
        Prepare(fast, n, compact);
        Prepare(ref, n, compact);
        Bytes codes(n);
        for (uint8_t &c : codes) c = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 4 : 0);
        for (int v = 0; v < 12; ++v) {
          const uint32_t changeShare = rng() % 20;
          for (uint8_t &c : codes) {
            if (rng() % 100 < changeShare) c = static_cast<uint8_t>(rng() % (1 + rng() % 4));
          }
          if (rng() % 4 == 0)
            for (uint8_t &c : codes) c = korvane::SwapHomozygousCode(c);
          if (v % 4 == 3) {
            // Two codes about as common, a few others: the 1-bit form.
            const uint8_t low = static_cast<uint8_t>(rng() % 2), high = low + 1;
            for (uint8_t &c : codes)
              c = rng() % 50 == 0 ? static_cast<uint8_t>(rng() % 4) : rng() % 2 ? high : low;
          }
          fast.genoCodes = ref.genoCodes = codes;
          const uint8_t type = fast.EncodeMainTrack();
          const uint8_t refType = compact ? korvane::reference::EncodeMainTrackCompact(ref)
                                          : korvane::reference::EncodeMainTrack(ref);
          ASSERT_EQ(type, refType) << n << " variant " << v;
          ASSERT_EQ(fast.recordBuf, ref.recordBuf) << n << " variant " << v;
          ++forms[type];
          ++fast.variantsWritten, ++ref.variantsWritten;
        }
      }
    }
    for (uint8_t form : {0, 1, 2, 3, 4}) EXPECT_GT(forms[form], 20u) << "form " << int(form);
  });
}

// Calls of a variant from the allele bytes 0, 1 and 255, with an allele 2 in some runs
// of 32 calls (and, for one allele, 0 and 255 only).
Bytes RandomCalls(uint32_t n, uint32_t alleleCount, std::mt19937 &rng) {
  const Bytes choices = alleleCount == 1 ? Bytes{0, 255} : Bytes{0, 1, 255};
  Bytes alleles(2 * size_t(n));
  for (uint8_t &a : alleles) a = choices[rng() % choices.size()];
  for (uint32_t run = 0; run * 32 < n; ++run)
    if (alleleCount >= 3 && rng() % 3 == 0)
      alleles[64 * run + rng() % std::min<uint32_t>(64, 2 * (n - 32 * run))] = 2;
  return alleles;
}

TEST(CodeWords, BiallelicRunsPackLikeTheReference) {
  if (!words::CpuHasAvx2()) GTEST_SKIP() << "the AVX2 build only; this CPU has no AVX2";
  const words::Isa active = words::ActiveIsa();
  words::UseIsa(words::Isa::kAvx2);
  std::mt19937 rng(35);
  for (uint32_t n : SampleCounts()) {
    for (uint32_t alleleCount : {1u, 2u, 3u}) {
      const Bytes alleles = RandomCalls(n, alleleCount, rng);
      Bytes codes(n, 0xEE);
      Words packed(words::WordCount(n), 0x77);
      std::vector<uint32_t> others(n / 32 + 1);
      const uint32_t otherCount = words::PackBiallelicCalls(
          alleles.data(), n, alleleCount >= 2 ? 2 : 1, codes.data(), packed.data(), others.data());
      std::vector<bool> isOther(n / 32, false);
      for (uint32_t r = 0; r < otherCount; ++r) isOther[others[r]] = true;
      for (uint32_t run = 0; run < n / 32; ++run) {
        bool biallelic = true;
        Bytes want(32);
        for (uint32_t k = 0; k < 32; ++k) {
          const uint8_t a = alleles[64 * run + 2 * k], b = alleles[64 * run + 2 * k + 1];
          for (const uint8_t allele : {a, b})
            biallelic = biallelic && (allele == 0 || allele == 255 || (allele == 1 && alleleCount >= 2));
          want[k] = a == 255 || b == 255 ? 3 : uint8_t(a + b);
        }
        ASSERT_EQ(isOther[run], !biallelic) << n << " run " << run;
        if (!biallelic) continue;
        ASSERT_EQ(Bytes(codes.begin() + 32 * run, codes.begin() + 32 * run + 32), want) << n;
        ASSERT_EQ(packed[run], Packed(want)[0]) << n << " run " << run;
      }
      // Nothing past the last full run is written.
      for (uint32_t i = n / 32 * 32; i < n; ++i) ASSERT_EQ(codes[i], 0xEE) << n;
    }
  }
  words::UseIsa(active);
}

TEST(CodeWords, HalfMissingCallsOfFullRunsAreCountedByEveryBuild) {
  ForEachIsa([] {
    std::mt19937 rng(36);
    for (uint32_t n : SampleCounts()) {
      const Bytes alleles = RandomCalls(n, 3, rng);
      uint64_t expected = 0;
      for (uint32_t s = 0; s < n / 32 * 32; ++s)
        expected += (alleles[2 * s] == 255) != (alleles[2 * s + 1] == 255);
      ASSERT_EQ(words::CountHalfMissingRuns(alleles.data(), n), expected) << n;
    }
  });
}

// Whole records from allele bytes through each build against the reference encoders.
TEST(CodeWords, RecordsFromAlleleBytesMatchTheReferenceThroughEveryBuild) {
  ForEachIsa([] {
    std::mt19937 rng(36);
    for (uint32_t n : SampleCounts()) {
      if (n > 140 && n % 7 != 0) continue;
      for (const bool compact : {false, true}) {
        PgenWriter fast, ref;
        for (PgenWriter *w : {&fast, &ref}) {
          const korvane::PgenLayout layout = korvane::ComputePgenLayout(n, 1, false, 3);
          w->sampleCount = n;
          w->variantCount = 1;
          w->maxAlleles = layout.maxAlleles;
          w->sampleIndexBytes = layout.sampleIndexBytes;
          w->genoCodes.assign(n, 0);
          w->hetFlags.assign(n, 0);
          w->phasedFlags.assign(n, 0);
          w->phaseBits.assign(n, 0);
          korvane::SetCompactMode(*w, compact);
        }
        Bytes alleles = RandomCalls(n, 2, rng);
        for (int v = 0; v < 8; ++v) {
          // Mostly the previous variant's calls with a tenth redrawn; alleles beyond the
          // variant's count become the reference allele.
          const uint32_t alleleCount = v % 4 == 3 ? 1 : 2 + v % 2;
          const Bytes fresh = RandomCalls(n, alleleCount, rng);
          for (size_t i = 0; i < alleles.size(); ++i) {
            if (v % 4 == 0 || rng() % 10 == 0) alleles[i] = fresh[i];
            if (alleles[i] != 255 && alleles[i] >= alleleCount) alleles[i] = 0;
          }
          const uint8_t type = korvane::AssembleVariantRecord(fast, alleles.data(), nullptr, alleleCount, false);
          const uint8_t refType = korvane::reference::AssembleVariantRecord(ref, alleles.data(), nullptr, alleleCount, false);
          ASSERT_EQ(type, refType) << n << " variant " << v;
          ASSERT_EQ(fast.recordBuf, ref.recordBuf) << n << " variant " << v;
          ++fast.variantsWritten, ++ref.variantsWritten;
        }
      }
    }
  });
}

Bytes FileBytes(const std::string &path) {
  Bytes bytes;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

// Integer dosage columns packed straight into the writer's words give the file of the
// same codes one a byte, through every build.
TEST(CodeWords, DosageFilesAreThoseOfTheCodes) {
  const std::string path = ProcessTempPath("code_words");
  ForEachIsa([&] {
    std::mt19937 rng(34);
    for (uint32_t n : {1u, 31u, 32u, 33u, 64u, 95u, 200u, 1025u}) {
      const uint32_t variants = 40;
      std::vector<int> dosages(size_t(n) * variants);
      Bytes codes(dosages.size());
      uint32_t i = 0;
      for (uint32_t v = 0; v < variants; ++v) {
        const uint32_t changeShare = v % 3 == 0 ? 50 : 3;
        for (uint32_t s = 0; s < n; ++s, ++i) {
          const uint8_t previous = v == 0 ? 0 : codes[i - n];
          codes[i] = rng() % 100 < changeShare ? static_cast<uint8_t>(rng() % 4) : previous;
          dosages[i] = codes[i] == 3 ? NA : codes[i];
        }
      }
      std::vector<int> counts(variants, 2);
      for (const bool compact : {false, true}) {
        auto fileOf = [&](bool fromDosages) {
          PgenWriter w;
          korvane::OpenPgenWriter(w, path.c_str(), n, variants, false, 2);
          korvane::SetCompactMode(w, compact);
          korvane::InputFaultAt fault;
          if (fromDosages)
            EXPECT_TRUE(korvane::WriteDosageColumns(w, dosages.data(), 0, variants, counts.data(), nullptr, fault));
          else
            w.WriteGenotypeCodes(codes.data(), counts.data(), variants);
          korvane::FinishPgenWriter(w);
          return FileBytes(path);
        };
        ASSERT_EQ(fileOf(true), fileOf(false)) << n << " compact " << compact;
      }
    }
  });
  std::remove(path.c_str());
}

}  // namespace
