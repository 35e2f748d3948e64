// Drives the graph builders with arbitrary operations, shapes and ids, then
// compiles whatever graph results with arbitrary options. Any input must give
// a value or an error, never a crash; every schedule that compiles must pass
// the schedule verifier and compile identically twice.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <vorn/compiler.hpp>

namespace {

class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return pos_ >= data_.size(); }
  std::uint8_t next() { return empty() ? 0 : data_[pos_++]; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

std::vector<std::size_t> shape_from(Bytes& in) {
  std::vector<std::size_t> shape(in.next() % 4);
  for (auto& d : shape)
    d = in.next() % 40;
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(std::span(data, size));
  vorn::Graph g;
  for (int step = 0; step < 24 && !in.empty(); ++step) {
    auto id = [&] { return vorn::TensorId{in.next() % (g.tensors.size() + 2)}; };
    const std::string name = "n" + std::to_string(step);
    switch (in.next() % 9) {
      case 0:
        (void)g.input(name, shape_from(in));
        break;
      case 1:
        (void)g.weight(name, shape_from(in));
        break;
      case 2:
        (void)g.matmul(name, id(), id());
        break;
      case 3:
        (void)g.add(name, id(), id());
        break;
      case 4:
        (void)g.gelu(name, id());
        break;
      case 5:
        (void)g.softmax(name, id(), in.next() % 4);
        break;
      case 6:
        (void)g.transpose(name, id(), shape_from(in));
        break;
      case 7:
        (void)g.layer_norm(name, id(), 1e-5f);
        break;
      case 8:
        (void)g.mark_output(id());
        break;
    }
  }
  vorn::CompilerOptions options;
  options.tile_count = static_cast<std::uint16_t>(in.next() % 20);
  if (in.next() % 4 == 0)
    options.exchange_limit = 0x50000 + 256u * in.next();
  auto schedule = vorn::compile(g, options);
  if (schedule) {
    if (!vorn::verify_schedule(*schedule, vorn::VerifyOptions::strict()).empty())
      std::abort();
    auto again = vorn::compile(g, options);
    if (!again || *again != *schedule)
      std::abort();
  }
  return 0;
}
