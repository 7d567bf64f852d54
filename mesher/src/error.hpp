// The error of the face and volume meshers: returned as a value by the core,
// turned into a Python ValueError (with the display text) by the binding.
#pragma once

#include <string>
#include <utility>

namespace tarnwick::error {

struct MesherError {
  enum class Kind { InvalidInput, MeshingFailed };
  Kind kind;
  std::string message;

  static MesherError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static MesherError meshing_failed(std::string m) { return {Kind::MeshingFailed, std::move(m)}; }

  // "invalid input: {}" / "meshing failed: {}"
  std::string display() const {
    return (kind == Kind::InvalidInput ? "invalid input: " : "meshing failed: ") + message;
  }
  bool operator==(const MesherError&) const = default;
};

}  // namespace tarnwick::error

namespace tw = tarnwick;
