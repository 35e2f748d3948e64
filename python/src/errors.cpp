// `vorn.Error` and the translation of every library error into it.
#include <exception>
#include <type_traits>
#include <variant>

#include "bindings.hpp"

namespace vorn::python {

namespace {

// Names the alternative held in the exchange error's variant for the Python `variant` attribute.
// Six alternatives are matched by type, and any other alternative falls through to the final else
// as "HostPacket", so a newly added alternative needs its own branch above that else.
const char* exchange_variant(const exchange::ExchangeError& error) {
  return std::visit(
      [](const auto& v) -> const char* {
        using V = std::decay_t<decltype(v)>;
        using E = exchange::ExchangeError;
        if constexpr (std::is_same_v<V, E::Tile>)
          return "Tile";
        else if constexpr (std::is_same_v<V, E::DuplicateTile>)
          return "DuplicateTile";
        else if constexpr (std::is_same_v<V, E::Count>)
          return "Count";
        else if constexpr (std::is_same_v<V, E::ReceiverSet>)
          return "ReceiverSet";
        else if constexpr (std::is_same_v<V, E::Schedule>)
          return "Schedule";
        else if constexpr (std::is_same_v<V, E::Address>)
          return "Address";
        else
          return "HostPacket";
      },
      error.value);
}

// Python source for vorn.Error, executed once by register_errors. `display` becomes the
// exception's argument and so str(error), and `message` stands in when display is None. __reduce__
// passes str(self) back as display, so an unpickled error keeps both its message and its display
// text.
constexpr const char* ERROR_CLASS = R"(
class Error(Exception):
    """A failed library call.

    Attributes:
        origin: "compile", "exchange", "emulation", "onnx" or "image": which library's
            error.
        variant: the error's variant, such as "Graph", "Memory" or "Matrix".
        message: the library's own message for the variant, exactly.

    ``str(error)`` is the library's one-line display text.
    """

    def __init__(self, origin, variant, message, display=None):
        super().__init__(message if display is None else display)
        self.origin = origin
        self.variant = variant
        self.message = message

    def __reduce__(self):
        return (type(self), (self.origin, self.variant, self.message, str(self)))
)";

}  // namespace

// Only Graph and Memory are tested. Any other compile error is treated as Exchange, whose message
// is the nested exchange error's display text rather than a stored string.
void raise(const CompileError& error) {
  std::string variant;
  std::string message;
  if (const auto* g = error.as<CompileError::Graph>()) {
    variant = "Graph";
    message = g->message;
  } else if (const auto* m = error.as<CompileError::Memory>()) {
    variant = "Memory";
    message = m->message;
  } else {
    variant = "Exchange";
    message = error.as<CompileError::Exchange>()->error.display();
  }
  throw LibraryError{"compile", std::move(variant), std::move(message), error.display()};
}

void raise(const OnnxError& error) {
  if (const auto* f = std::get_if<OnnxError::File>(&error.value))
    throw LibraryError{"onnx", "File", f->message, error.display()};
  const auto& m = std::get<OnnxError::Model>(error.value);
  throw LibraryError{"onnx", "Model", m.message, error.display()};
}

void raise(const emulator::ImageError& error) {
  const char* variant = std::visit(
      [](const auto& v) -> const char* {
        using V = std::decay_t<decltype(v)>;
        using E = emulator::ImageError;
        if constexpr (std::is_same_v<V, E::Format>)
          return "Format";
        else if constexpr (std::is_same_v<V, E::Truncated>)
          return "Truncated";
        else if constexpr (std::is_same_v<V, E::Checksum>)
          return "Checksum";
        else if constexpr (std::is_same_v<V, E::Content>)
          return "Content";
        else
          return "File";
      },
      error.value);
  throw LibraryError{"image", variant, error.message(), error.display()};
}

// An exchange error has no separate message, so its display text fills both message and display.
void raise(const exchange::ExchangeError& error) {
  throw LibraryError{"exchange", exchange_variant(error), error.display(), error.display()};
}

// Lowering wraps another library error and takes that error's display as its message. The other
// alternatives carry their own message field.
void raise(const emulator::EmulationError& error) {
  using E = emulator::EmulationError;
  std::string variant;
  std::string message;
  if (const auto* lowering = error.as<E::Lowering>()) {
    variant = "Lowering";
    message = lowering->error.display();
  } else {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Lowering is excluded at compile time so that v.message is instantiated only for the
          // alternatives read here. Lowering was already handled by the branch above.
          if constexpr (!std::is_same_v<V, E::Lowering>)
            message = v.message;
          // An alternative not named below leaves variant as an empty string, while message is
          // still set.
          if constexpr (std::is_same_v<V, E::Memory>)
            variant = "Memory";
          else if constexpr (std::is_same_v<V, E::Kernel>)
            variant = "Kernel";
          else if constexpr (std::is_same_v<V, E::Exchange>)
            variant = "Exchange";
          else if constexpr (std::is_same_v<V, E::Program>)
            variant = "Program";
          else if constexpr (std::is_same_v<V, E::Matrix>)
            variant = "Matrix";
        },
        error.value);
  }
  throw LibraryError{"emulation", std::move(variant), std::move(message), error.display()};
}

// The Error source runs in a fresh dictionary. __name__ makes the new class report module "vorn",
// and __builtins__ must be supplied so that Exception and super resolve inside the executed code.
void register_errors(py::module_& m) {
  py::dict scope;
  scope["__name__"] = "vorn";
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(ERROR_CLASS, scope);
  m.attr("Error") = scope["Error"];
  // Only LibraryError is caught here. Any other exception escapes this translator and is left to
  // the other registered translators, and a null pointer is ignored.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const LibraryError& e) {
      // The class is fetched from vorn._vorn on every translation, so the Error stored on m must
      // be reachable under that module name.
      py::object cls = py::module_::import("vorn._vorn").attr("Error");
      py::object instance = cls(e.origin, e.variant, e.message, e.display);
      // Setting the instance, not just the class, makes Python raise this exact object with
      // origin, variant and message filled in.
      PyErr_SetObject(cls.ptr(), instance.ptr());
    }
  });
}

}  // namespace vorn::python
