/*
 * Turns each failure code into a fixed lower-case word, with an underscore where the code's name
 * joins two words.
 */
#include "caption_engine/models/install_failure.h"

namespace quorvel::models {

std::string_view installFailureWord(InstallFailureCode code) {
  switch (code) {
    case InstallFailureCode::unavailable:
      return "unavailable";
    case InstallFailureCode::network:
      return "network";
    case InstallFailureCode::notFound:
      return "not_found";
    case InstallFailureCode::timeout:
      return "timeout";
    case InstallFailureCode::tooLarge:
      return "too_large";
    case InstallFailureCode::digestMismatch:
      return "digest_mismatch";
    case InstallFailureCode::digestChanged:
      return "digest_changed";
    case InstallFailureCode::badArchive:
      return "bad_archive";
    case InstallFailureCode::unsafeEntry:
      return "unsafe_entry";
    case InstallFailureCode::noSpace:
      return "no_space";
    case InstallFailureCode::io:
      return "io";
    case InstallFailureCode::cancelled:
      return "cancelled";
    case InstallFailureCode::proofFailed:
      return "proof_failed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
  // back to "io", the same as InstallFailure's default code.
  return "io";
}

}  // namespace quorvel::models
