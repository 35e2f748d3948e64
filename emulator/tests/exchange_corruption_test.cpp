// Corrupted exchange programs: single bit flips in the words of lowered
// schedules either make the decoder fail or leave what it decodes unchanged;
// the two checks that close the gaps (a tile leaving the exchange off the
// epoch's common end, a bit its class always leaves 0) have one case each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "fixtures.hpp"
#include "vorn/compile/compile.hpp"
#include "vorn/emulator/exchange_decode.hpp"
#include "vorn/exchange/instruction_set.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/graph/encoder.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using test::k720;
using test::one_exchange;
using test::transfer;
using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

// Every exchange epoch of a lowered schedule: each tile's program for it.
std::vector<std::vector<TileExchangeProgram>> exchange_epochs(const Schedule& schedule) {
  auto programs = lower_tile_programs(schedule, k720());
  EXPECT_TRUE(programs.has_value()) << debug_string(programs.error());
  std::map<std::pair<std::size_t, std::size_t>, std::vector<TileExchangeProgram>> epochs;
  for (const auto& program : programs.value_or(std::vector<LoweredTileProgram>{})) {
    for (const auto& step : program.steps) {
      if (const auto* exchange = step.as_exchange()) {
        epochs[{exchange->phase, exchange->epoch}].push_back(
            {program.tile, exchange->row.to_vector()});
      }
    }
  }
  std::vector<std::vector<TileExchangeProgram>> out;
  for (auto& [key, tiles] : epochs) {
    out.push_back(std::move(tiles));
  }
  return out;
}

Schedule gemm_schedule(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                       std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles,
                       GemmDataType type) {
  auto plan = plan_blocked_gemm(BlockedGemmConfig{rows, inner, columns, 64, inner_block, row_block,
                                                  tiles, 0xa0000, 0xe8000, type});
  EXPECT_TRUE(plan.has_value()) << debug_string(plan.error());
  return plan.has_value() ? plan->schedule : Schedule{};
}

// Which field of its word a flipped bit lies in, when the field is an address:
// the decoder takes an address as written, so a flip there moves the data
// without anything in the words to tell.
enum class AddressField : std::uint8_t { None, Send, Receive };

AddressField address_field(std::uint32_t word, std::uint32_t bit) {
  const std::uint32_t mask = 1u << bit;
  switch (exchange::instruction_class(word)) {
    case exchange::InstructionClass::Send:
      return (exchange::SEND_ADDRESS.mask() & mask) != 0 ? AddressField::Send : AddressField::None;
    case exchange::InstructionClass::Pic:
      return (exchange::PIC_WINDOW_WORD.mask() & mask) != 0 ? AddressField::Receive
                                                            : AddressField::None;
    default:
      return AddressField::None;
  }
}

// `flipped` equals `original` except that one transmission's source address
// (Send) or one reception's address (Receive) reads `from` → `to`.
bool differs_in_one_address(const std::vector<DecodedTransmission>& original,
                            const std::vector<DecodedTransmission>& flipped, AddressField field,
                            std::uint32_t from, std::uint32_t to) {
  if (original.size() != flipped.size()) {
    return false;
  }
  std::size_t differing = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (original[i] == flipped[i]) {
      continue;
    }
    ++differing;
    DecodedTransmission restored = flipped[i];
    if (field == AddressField::Send && restored.source_address == to) {
      restored.source_address = from;
    }
    for (std::size_t r = 0; field == AddressField::Receive && r < restored.receptions.size() &&
                            r < original[i].receptions.size();
         ++r) {
      if (restored.receptions[r] != original[i].receptions[r] &&
          restored.receptions[r].address == to) {
        restored.receptions[r].address = from;
      }
    }
    if (restored != original[i]) {
      return false;
    }
  }
  return differing == 1;
}

// Single bit flips in the exchange words of small lowered GEMMs (three element
// types, one to several waves, a split send with its continuation) and of the
// compiled encoder layer. The bit, its word and its tile are drawn at random.
// Every flip either fails to decode or decodes to the same transmissions as
// the unflipped epoch (running an epoch copies exactly its decoded
// transmissions, so the run's result is the same); a flip inside an address
// field decodes to the same transmissions but for that one address. Flips of
// bits the encoding always leaves 0 always fail.
TEST(ExchangeCorruption, SingleBitFlipsFailOrDecodeToTheSameTransmissions) {
  std::vector<Schedule> schedules{
      gemm_schedule(64, 64, 64, 32, 13, 8, GemmDataType::f32()),
      gemm_schedule(100, 48, 256, 16, 13, 5, GemmDataType::f32()),
      gemm_schedule(64, 128, 128, 64, 32, 6, GemmDataType::f16()),
      gemm_schedule(48, 64, 128, 32, 24, 4, GemmDataType::f16_f8_weights(-3)),
  };
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_THAT(graph, Succeeded());
  auto encoder = compile(*graph, CompilerOptions{});
  ASSERT_THAT(encoder, Succeeded());
  schedules.push_back(*encoder);

  std::mt19937_64 random(0x5eed);
  std::size_t failed = 0;
  std::size_t unchanged = 0;
  std::size_t moved = 0;
  bool continuation_seen = false;
  for (const Schedule& schedule : schedules) {
    const auto epochs = exchange_epochs(schedule);
    ASSERT_FALSE(epochs.empty());
    for (std::size_t e = 0; e < epochs.size(); ++e) {
      const auto& epoch = epochs[e];
      const auto original = decode_exchange_epoch(0, e, epoch, k720());
      ASSERT_THAT(original, Succeeded());
      for (const auto& program : epoch) {
        for (std::uint32_t word : program.words) {
          continuation_seen |=
              exchange::instruction_class(word) == exchange::InstructionClass::SendOff;
        }
      }
      for (int flip = 0; flip < 150; ++flip) {
        auto corrupted = epoch;
        auto& program = corrupted[random() % corrupted.size()];
        std::uint32_t& word = program.words[random() % program.words.size()];
        const auto bit = static_cast<std::uint32_t>(random() % 32);
        const std::uint32_t before = word;
        word ^= 1u << bit;
        const auto decoded = decode_exchange_epoch(0, e, corrupted, k720());
        const auto context = [&] {
          return fmt::format("tile {} word 0x{:08x} -> 0x{:08x}", program.tile, before, word);
        };
        if (!decoded) {
          ++failed;
          ASSERT_NE(decoded.error().as<EmulationError::Exchange>(), nullptr) << context();
          continue;
        }
        const bool reserved =
            ((exchange::instruction_class(before) == exchange::InstructionClass::Pic &&
              (exchange::PIC_RESERVED_BITS >> bit & 1u) != 0) ||
             (exchange::instruction_class(before) == exchange::InstructionClass::Xpic &&
              (exchange::XPIC_RESERVED_BITS >> bit & 1u) != 0) ||
             (exchange::instruction_class(before) == exchange::InstructionClass::SendOff &&
              (exchange::SEND_OFF_RESERVED_BITS >> bit & 1u) != 0));
        ASSERT_FALSE(reserved) << context();
        if (*decoded == *original) {
          ++unchanged;
          continue;
        }
        const AddressField field = address_field(before, bit);
        ASSERT_NE(field, AddressField::None) << context() << " decodes differently";
        const std::uint32_t from = field == AddressField::Send
                                       ? exchange::send_source_address(before)
                                       : exchange::pic_receive_address(before);
        const std::uint32_t to = field == AddressField::Send ? exchange::send_source_address(word)
                                                             : exchange::pic_receive_address(word);
        ASSERT_TRUE(differs_in_one_address(*original, *decoded, field, from, to)) << context();
        ++moved;
      }
    }
  }
  EXPECT_TRUE(continuation_seen);
  // The flips reach every outcome.
  EXPECT_GT(failed, 1000u);
  EXPECT_GT(unchanged, 0u);
  EXPECT_GT(moved, 0u);
}

// One transfer of 100 words from tile 0 to tile 1: the sender's row holds a
// send and its continuation, the receiver's a PIC and an XPIC delay. Each
// case sets one bit the encoding always leaves 0.
TEST(ExchangeCorruption, BitsTheEncodingLeavesZeroAreErrors) {
  auto epochs = exchange_epochs(one_exchange(2, {transfer(0, 0, 1, 400)}));
  ASSERT_EQ(epochs.size(), 1u);
  const auto base = epochs[0];
  ASSERT_THAT(decode_exchange_epoch(0, 0, base, k720()), Succeeded());
  const auto index_of = [](const std::vector<std::uint32_t>& words, exchange::InstructionClass c,
                           std::size_t nth = 0) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (exchange::instruction_class(words[i]) == c && nth-- == 0) {
        return i;
      }
    }
    return words.size();
  };
  struct Case {
    std::size_t tile;
    exchange::InstructionClass word_class;
    std::size_t nth;
    std::uint32_t bit;
    std::string kind;
  };
  const Case cases[] = {
      {1, exchange::InstructionClass::Pic, 0, exchange::PIC_FLAG.shift, "PIC delay"},
      {1, exchange::InstructionClass::Pic, 0, 13, "PIC delay"},
      {1, exchange::InstructionClass::Pic, 0, 15, "PIC delay"},
      {1, exchange::InstructionClass::Pic, 0, 17, "PIC delay"},
      {1, exchange::InstructionClass::Xpic, 0, exchange::XPIC_FLAG.shift, "XPIC delay"},
      {1, exchange::InstructionClass::Xpic, 1, exchange::XPIC_FLAG.shift, "XPIC delay"},
      {0, exchange::InstructionClass::SendOff, 0, 20, "send continuation"},
  };
  for (const auto& c : cases) {
    auto programs = base;
    auto& words = programs[c.tile].words;
    const std::size_t at = index_of(words, c.word_class, c.nth);
    ASSERT_LT(at, words.size()) << c.kind;
    const std::uint32_t word = words[at] | (1u << c.bit);
    words[at] = word;
    EXPECT_THAT(decode_exchange_epoch(0, 0, programs, k720()),
                FailedWith(EmulationError::exchange(
                    fmt::format("tile {} phase 0 epoch 0 exchange: word {} (0x{:08x}) sets bits "
                                "0x{:08x}, which a {} always leaves 0",
                                c.tile, at, word, 1u << c.bit, c.kind))))
        << c.kind << " bit " << c.bit;
  }
}

// One transfer of 16 words from tile 0 to tile 1, whose rows are
//   tile 0: entry, delay(139), send(15, 1, 0x62000 / 4), delay(29), return
//   tile 1: entry, xpic(112, source 0), xpic(15, 1600), pic(35, window 0), delay(20), return
// both ending on cycle 186, when the receive role ends. A longer or shorter
// padding delay makes the sender leave the exchange off that common end.
TEST(ExchangeCorruption, TilesLeavingOffTheCommonEndAreErrors) {
  auto epochs = exchange_epochs(one_exchange(4, {transfer(0, 0, 1, 64)}));
  ASSERT_EQ(epochs.size(), 1u);
  const auto base = epochs[0];
  ASSERT_EQ(base[0].words.size(), 5u);
  ASSERT_EQ(base[0].words[3], exchange::delay(29));
  ASSERT_THAT(decode_exchange_epoch(0, 0, base, k720()), Succeeded());
  struct Case {
    std::uint32_t padding;
    std::string message;
  };
  const Case cases[] = {
      {30,
       "tile 0 phase 0 epoch 0 exchange: program leaves the exchange at cycle 187, after the "
       "epoch's common end at cycle 186"},
      {29 + 1024,
       "tile 0 phase 0 epoch 0 exchange: program leaves the exchange at cycle 1210, "
       "after the epoch's common end at cycle 186"},
      {28,
       "tile 0 phase 0 epoch 0 exchange: program leaves the exchange at cycle 185, before the "
       "epoch's common end at cycle 186"},
  };
  for (const auto& c : cases) {
    auto programs = base;
    programs[0].words[3] = exchange::delay(c.padding);
    EXPECT_THAT(decode_exchange_epoch(0, 0, programs, k720()),
                FailedWith(EmulationError::exchange(c.message)));
  }
  // The receiver padded past its role leaves late too.
  auto programs = base;
  programs[1].words.insert(programs[1].words.end() - 1, exchange::delay(0));
  EXPECT_THAT(decode_exchange_epoch(0, 0, programs, k720()),
              FailedWith(EmulationError::exchange(
                  "tile 1 phase 0 epoch 0 exchange: program leaves the exchange at cycle 187, "
                  "after the epoch's common end at cycle 186")));
}

}  // namespace
}  // namespace vorn::emulator
