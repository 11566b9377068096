/*
 * Turns an upload's Content-Type and its whole in-memory body into an UploadForm. boundary
 * extracts the delimiter text, and parse_form then walks the body with one cursor, part by part:
 * header block, disposition, content up to the next delimiter, then the matching form field. The
 * first error ends the walk and drops the partly filled form. File contents stay views into the
 * body, while filenames and text fields are copied.
 */
#include "ingress/transfer/multipart.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/unicode.hpp"

namespace qor::ingress::transfer {
namespace {

using core::unicode::trim;

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

// Removes one pair of surrounding quotation marks; nothing is unescaped.
std::string_view unquote(std::string_view value) {
  // The size test keeps a lone quotation mark from counting as both ends of a pair.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Calls `each` with every piece of `text` split at `separator`.
template <class F>
void split(std::string_view text, std::string_view separator, F&& each) {
  // An empty text still yields one empty piece. The separator must not be empty, or the loop would
  // never advance.
  for (;;) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
      each(text);
      return;
    }
    each(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// The range leaves out spaces, CR and LF, so a delimiter built from an accepted value has no line
// break beyond those parse_form adds.
bool valid_boundary(std::string_view value) {
  if (value.empty() || value.size() > kMaxBoundaryBytes) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || c == '"' || c == ';') return false;
  }
  return true;
}

// Views into the header block; an unset filename differs from an empty one, which parse_form keeps
// as sent.
struct Disposition {
  std::optional<std::string_view> name;
  std::optional<std::string_view> filename;
};

// The content-disposition of a header block; nothing when the block has none,
// its type is not form-data, or it names no field.
std::optional<Disposition> disposition(std::string_view block) {
  std::optional<std::string_view> value;
  split(block, kCrLf, [&](std::string_view line) {
    // split cannot be stopped early, so later lines are skipped here and the first
    // content-disposition wins.
    if (value) return;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (base::ascii_iequals(trim(line.substr(0, colon)), "content-disposition")) {
      value = line.substr(colon + 1);
    }
  });
  if (!value) return std::nullopt;

  Disposition out;
  bool first = true;
  bool form_data = false;
  split(*value, ";", [&](std::string_view piece) {
    if (std::exchange(first, false)) {
      form_data = base::ascii_iequals(trim(piece), "form-data");
      return;
    }
    piece = trim(piece);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    const auto name = base::ascii_lower(trim(piece.substr(0, eq)));
    const auto param = unquote(trim(piece.substr(eq + 1)));
    if (name == "name") {
      // A repeated parameter overwrites the earlier one, so the last counts.
      out.name = param;
    } else if (name == "filename") {
      out.filename = param;
    }
  });
  if (!form_data || !out.name) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> boundary(std::string_view content_type) {
  bool first = true;
  bool multipart = false;
  bool decided = false;
  std::optional<std::string> out;
  split(content_type, ";", [&](std::string_view piece) {
    if (std::exchange(first, false)) {
      multipart = base::ascii_iequals(trim(piece), "multipart/form-data");
      return;
    }
    if (!multipart || decided) return;
    piece = trim(piece);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    if (!base::ascii_iequals(trim(piece.substr(0, eq)), "boundary")) return;
    // Set before the value is checked, so a valid second boundary cannot replace an invalid first
    // one.
    decided = true;
    const auto value = unquote(trim(piece.substr(eq + 1)));
    if (valid_boundary(value)) out = std::string(value);
  });
  if (!multipart) return std::nullopt;
  return out;
}

std::expected<UploadForm, std::string_view> parse_form(std::string_view body,
                                                       std::string_view boundary) {
  const auto invalid = std::unexpected(kInvalidMultipart);
  std::string opening;
  opening.reserve(boundary.size() + 4);
  opening.append("--").append(boundary).append(kCrLf);
  // Unlike the opening, this starts with CR LF, so the line break before a delimiter is not part
  // of the content.
  std::string separator;
  separator.reserve(boundary.size() + 4);
  separator.append(kCrLf).append("--").append(boundary);

  if (!body.starts_with(opening)) return invalid;
  std::size_t cursor = opening.size();
  std::size_t parts = 0;
  bool seen_dir = false;
  bool seen_user = false;
  bool seen_agent = false;
  UploadForm form;

  for (;;) {
    // The cursor never passes the body's end, so the subtraction cannot wrap.
    if (body.size() - cursor < 4) return invalid;
    ++parts;

    // A header block longer than the limit fails whether or not its end
    // lies further on, so the search never looks past the limit.
    const auto window = body.substr(cursor, kMaxPartHeaderBytes + kBlankLine.size());
    const auto header_end = window.find(kBlankLine);
    if (header_end == std::string_view::npos) return invalid;
    const auto block = window.substr(0, header_end);
    // The filename taken from this block later goes into respond's JSON answer, which needs valid
    // UTF-8.
    if (block.size() > kMaxPartHeaderBytes || !base::utf8::is_valid(block)) return invalid;
    const auto found = disposition(block);
    if (!found) return invalid;
    const std::size_t content_start = cursor + header_end + kBlankLine.size();

    // The content ends at the first separator followed by "--" or CR LF; any
    // other occurrence is content.
    std::size_t search = content_start;
    std::size_t match = std::string_view::npos;
    bool final_part = false;
    for (;;) {
      const auto at = body.find(separator, search);
      if (at == std::string_view::npos) return invalid;
      const auto after = at + separator.size();
      if (body.size() - after >= 2) {
        const auto next = body.substr(after, 2);
        if (next == "--" || next == kCrLf) {
          match = at;
          final_part = next == "--";
          break;
        }
      }
      // With boundary "b", content "x\r\n--bc" and then "\r\n--b--", the match at offset 1 is
      // followed by "c\r" and rejected. The search resumes at 3 and finds the closing delimiter at
      // 7, giving 7 bytes of content.
      search = at + 2;
    }
    const auto content = body.substr(content_start, match - content_start);

    const auto name = *found->name;
    if (name == "file") {
      if (form.files.size() == kMaxFiles) return std::unexpected(kTooManyFiles);
      form.files.push_back(
          UploadedFile{.filename = std::string(found->filename ? *found->filename : "upload.bin"),
                       .data = content});
    } else if (name == "dir" || name == "user_id" || name == "agent_type" || name == "session_id") {
      // The limit applies before trimming, so surrounding white space counts. A session_id is
      // checked here but not stored.
      if (content.size() > kMaxFieldBytes || !base::utf8::is_valid(content)) return invalid;
      const auto text = std::string(trim(content));
      const auto keep = [&](bool& seen, std::optional<std::string>& slot) {
        // A second occurrence fails even when the first was empty.
        if (std::exchange(seen, true)) return false;
        slot = text;
        return true;
      };
      if (name == "dir" && !keep(seen_dir, form.directory)) return invalid;
      if (name == "user_id" && !keep(seen_user, form.user_id)) return invalid;
      if (name == "agent_type" && !keep(seen_agent, form.agent_type)) return invalid;
    }

    if (final_part) {
      const auto rest = body.substr(match + separator.size() + 2);
      if (!rest.empty() && rest != kCrLf) return invalid;
      break;
    }
    cursor = match + separator.size() + kCrLf.size();
    // Reached only when another part follows, so a 32nd part passes if it is the last.
    if (parts == kMaxParts) return invalid;
  }

  // Checked last, so a malformed body is reported as such even when it has no file.
  if (form.files.empty()) return std::unexpected(kMissingFile);
  return form;
}

}  // namespace qor::ingress::transfer
