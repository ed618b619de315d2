/*
 * Turns the exception in flight into a Failure value: a thrown Failure is returned as is, a
 * segmentation set-up error keeps its own text, and anything else becomes head plus a short
 * reason.
 */
#include "media/failure.h"

#include <exception>
#include <new>
#include <string_view>

#include "segmentation/segmentation.h"

namespace {

std::string firstLine(std::string_view text) {
  // With no line feed, find gives npos and substr keeps the whole text; a text whose first line is
  // empty becomes "unknown error".
  text = text.substr(0, text.find('\n'));
  return std::string(text.empty() ? "unknown error" : text);
}

}  // namespace

Failure caughtFailure(const std::string& head) {
  try {
    // Rethrows the exception in flight so the catch clauses, tried in order, can sort it by type.
    throw;
  } catch (const Failure& failure) {
    return failure;
  } catch (const segmentation::SetupError& e) {
    return {Failure::Kind::other, e.what()};
  } catch (const std::bad_alloc&) {
    return {Failure::Kind::other, head + "out of memory"};
  } catch (const std::exception& e) {
    return {Failure::Kind::other, head + firstLine(e.what())};
  } catch (...) {
    return {Failure::Kind::other, head + "unknown error"};
  }
}
