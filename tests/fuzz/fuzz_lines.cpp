// Standard-input text and line splitting: InputText with the UTF-8 decoder,
// read through LineReader, from a real descriptor.
//
// The first input byte shapes the stream made of the rest: its high bit
// repeats those bytes to about 20000 (so that even small inputs make streams
// that take several full reads, with sequences and lines straddling the
// buffer's end), and its low seven bits seed how the stream is cut into
// pieces (0: pieces as large as one read takes). The pieces are sent as the
// messages of a SOCK_SEQPACKET socket pair by a writer thread, so each read
// of the reader returns exactly one piece, whatever the timing. A piece is at
// most three bytes shorter than the input buffer, so a read into it behind
// the at most three bytes of a kept incomplete sequence always takes a whole
// piece.
//
// Expected, with iconv ("UTF-8" to "UTF-32LE") telling where the valid bytes
// end (v):
//   - valid input: the lines are the stream split at every LF, a final LF
//     adding no empty line; joined with LF, plus a final LF when the stream
//     ended with one, they give the stream back exactly; then the end, and
//     the end again when asked once more;
//   - otherwise (an invalid byte at v, or an incomplete sequence at the end):
//     exactly the lines whose LF lies before v, then an IOException that
//     renders "<stdin>: hGetContents: invalid argument (invalid byte
//     sequence)", with no error number; and the same failure when asked again.
// iconv may call a cut-off sequence at the end "incomplete" where our decoder
// calls it invalid, but here both are failures at the same position.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "io/codecs.h"
#include "io/input.h"
#include "io/io_error.h"

namespace {

constexpr std::size_t kMaxPiece = morv::io::InputText::kBufferSize - 3;
constexpr std::size_t kRepeatedSize = 20000;

std::vector<std::string_view> piecesOf(std::string_view stream, std::uint8_t seed) {
  std::vector<std::string_view> pieces;
  fuzz::Rng rng(seed);
  while (!stream.empty()) {
    std::size_t n;
    if (seed == 0) {
      n = kMaxPiece;
    } else {
      const std::uint64_t r = rng.next();
      // Mostly short pieces, so that sequences and lines straddle reads.
      n = 1 + static_cast<std::size_t>((r >> 8) % ((r & 7) == 0 ? kMaxPiece : 1 + (seed & 15)));
    }
    n = std::min(n, stream.size());
    pieces.push_back(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  return pieces;
}

// Lines as the stream's bytes split at LF: each LF ends a line, and bytes
// after the last LF make one more line only when `withTail`.
std::vector<std::string> splitAtLf(std::string_view bytes, bool withTail) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (bytes[k] == '\n') {
      lines.emplace_back(bytes.substr(start, k - start));
      start = k + 1;
    }
  }
  if (withTail && start < bytes.size()) lines.emplace_back(bytes.substr(start));
  return lines;
}

std::string shortHex(std::string_view bytes) {
  return bytes.size() <= 96 ? fuzz::hex(bytes)
                            : fuzz::hex(bytes.substr(0, 96)) + " ... (" +
                                  std::to_string(bytes.size()) + " bytes)";
}

// The line counts, and the first line in which the two differ.
std::string difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::string out = "expected " + std::to_string(want.size()) + " lines, got " +
                    std::to_string(got.size());
  std::size_t k = 0;
  while (k < want.size() && k < got.size() && want[k] == got[k]) ++k;
  out += "; first difference at line " + std::to_string(k);
  out += "\n  expected: " + (k < want.size() ? "[" + shortHex(want[k]) + "]" : "(none)");
  out += "\n  got:      " + (k < got.size() ? "[" + shortHex(got[k]) + "]" : "(none)");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t mode = size > 0 ? data[0] : 0;
  const std::uint8_t seed = mode & 0x7F;
  const std::string_view bytes =
      size > 0 ? std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)
               : std::string_view();
  std::string repeated;
  if ((mode & 0x80) && !bytes.empty()) {
    while (repeated.size() < kRepeatedSize) repeated.append(bytes);
  }
  const std::string_view stream = (mode & 0x80) ? std::string_view(repeated) : bytes;
  const auto pieces = piecesOf(stream, seed);
  const auto shown = [&] {
    std::string out = "stream of " + std::to_string(stream.size()) + " bytes (mode " +
                      std::to_string(mode) + ", " + std::to_string(pieces.size()) + " pieces";
    for (std::size_t k = 0; k < pieces.size() && k < 16; ++k) {
      out += (k ? " " : ": ") + std::to_string(pieces[k].size());
    }
    out += pieces.size() > 16 ? " ...)" : ")";
    out += (mode & 0x80) ? ", repeating: " + shortHex(bytes) : ": " + shortHex(stream);
    return out;
  };

  const auto ref = fuzz::iconvDecode(
      "UTF-8", reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
  const bool valid = ref.verdict == fuzz::Verdict::Complete;
  const auto expected = valid ? splitAtLf(stream, true) : splitAtLf(stream.substr(0, ref.used), false);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fuzz::fail("socketpair", "");
  std::thread writer([&pieces, fd = fds[1]] {
    for (const auto piece : pieces) {
      // MSG_NOSIGNAL: the reader may stop early and close its end.
      if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    }
    close(fd);
  });

  std::vector<std::string> got;
  std::optional<std::string> failure;
  std::optional<std::string> failureAgain;
  bool endAgain = false;
  {
    const auto decoder = morv::io::makeUtf8Decoder();
    morv::io::InputText text(fds[0], *decoder);
    morv::io::LineReader reader(text);
    try {
      while (auto line = reader.next()) got.emplace_back(*line);
      endAgain = !reader.next().has_value();
    } catch (const morv::io::IOException& e) {
      failure = morv::io::renderIOError(e.error());
      FUZZ_CHECK(e.error().kind == morv::io::IOErrorType::InvalidArgument && !e.error().errorNumber,
                 shown() + "\n" + *failure);
      try {
        reader.next();
      } catch (const morv::io::IOException& again) {
        failureAgain = morv::io::renderIOError(again.error());
      }
    }
  }
  close(fds[0]);
  writer.join();

  const auto verdict = [&] {
    return shown() + "\niconv: " + std::to_string(ref.used) + " valid bytes, " +
           fuzz::verdictName(ref.verdict);
  };
  FUZZ_CHECK(got == expected, verdict() + "\n" + difference(expected, got));
  if (valid) {
    FUZZ_CHECK(!failure, verdict() + "\nunexpected failure: " + failure.value_or(""));
    FUZZ_CHECK(endAgain, verdict() + "\na line after the end");
    std::string joined;
    for (std::size_t k = 0; k < got.size(); ++k) joined += (k ? "\n" : "") + got[k];
    if (!stream.empty() && stream.back() == '\n') joined += '\n';
    FUZZ_CHECK(joined == stream, verdict() + "\njoined: " + shortHex(joined));
  } else {
    const std::string kFailure = "<stdin>: hGetContents: invalid argument (invalid byte sequence)";
    FUZZ_CHECK(failure == kFailure, verdict() + "\nfailure: " + failure.value_or("(none)"));
    FUZZ_CHECK(failureAgain == kFailure, verdict() + "\nasked again: " + failureAgain.value_or("(none)"));
  }
  return 0;
}
