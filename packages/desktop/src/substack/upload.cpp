/*
 * Creates a note draft with an image by moving the image into a web page and letting the page make
 * the API calls. upload_and_create_draft turns the image into a data URI, pushes it chunk by chunk
 * into a page variable, has the page join the chunks and compares the reported length with its
 * own. Only then does it start the script from build_upload_script. The page reports through its
 * address fragment: READY after the join, PROGRESS between the upload steps, and OK or ERR at the
 * end. The steps share `window._chunks` and `window._imgData`, so their order is fixed.
 */
#include "substack/upload.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "substack/bridge.hpp"
#include "substack/drafts.hpp"
#include "support/log.hpp"

namespace substack {

using namespace std::chrono_literals;

namespace {

// As long as a draft request gives the page.
constexpr std::uint32_t PAGE_POLLS = 60;

// The upload's progress goes to standard output, the other modules' diagnostics to standard error.
void out_line(const std::string &line) { support::write_line(stdout, line); }

// Divides by 1048576, so 1572864 bytes read as "1.5". The buffer is ample: even the largest 64-bit
// size needs only 16 characters.
std::string megabytes(std::size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

}  // namespace

// Base64 turns 3 bytes into 4 characters, so a PNG of 3,000,000 bytes becomes 4,000,000 characters
// plus the 22 of "data:image/png;base64,".
std::string make_data_uri(const queue::MediaResultRaw &image) {
  return "data:" + image.mime + ";base64," + queue::base64_encode(image.bytes);
}

// The chunks are views into `data`, which must outlive them. A text of 2,500,000 bytes gives two
// chunks of 1,000,000 and one of 500,000, as substr shortens the last.
std::vector<std::string_view> split_chunks(std::string_view data) {
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < data.size(); at += UPLOAD_CHUNK_SIZE)
    chunks.push_back(data.substr(at, UPLOAD_CHUNK_SIZE));
  return chunks;
}

std::uint64_t parse_ready_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be checked too:
  // "+42" gives 42, while "42px", "-1", a lone "+" and a number beyond 64 bits give 0. A data URI
  // is never empty, so 0 cannot match its length and the caller reports a failed transfer.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The script makes three calls, each needing the one before: the upload yields a URL, the
// attachment call turns that URL into an id, and the draft lists that id. A failed call ends the
// script with its status and stage, such as "#ERR:413:upload:" and up to 500 characters of the
// reply. `_imgData` is cleared after the upload, so a second run in the same page would have no
// image to send.
std::string build_upload_script(const std::string &document_json, const std::string &trigger_at) {
  // The document and the trigger time arrive as string literals: the page parses the document, so nothing
  // of the note's text is ever read as code.
  return "(async () => {\n"
         "    try {\n"
         "        const headers = { 'Content-Type': 'application/json' };\n"
         "        window.location.hash = '#PROGRESS:uploading';\n"
         "        const imgResp = await fetch('/api/v1/image', {\n"
         "            method: 'POST', credentials: 'include', headers,\n"
         "            body: JSON.stringify({ image: window._imgData }),\n"
         "        });\n"
         "        if (!imgResp.ok) {\n"
         "            const t = await imgResp.text();\n"
         "            window.location.hash = '#ERR:' + imgResp.status + ':upload:' + "
         "encodeURIComponent(t.substring(0, 500));\n"
         "            return;\n"
         "        }\n"
         "        const uploaded = await imgResp.json();\n"
         "        window._imgData = null;\n"
         "        window.location.hash = '#PROGRESS:uploaded:' + uploaded.id;\n"
         "        const attResp = await fetch('/api/v1/comment/attachment', {\n"
         "            method: 'POST', credentials: 'include', headers,\n"
         "            body: JSON.stringify({ url: uploaded.url, type: 'image' }),\n"
         "        });\n"
         "        if (!attResp.ok) {\n"
         "            const t = await attResp.text();\n"
         "            window.location.hash = '#ERR:' + attResp.status + ':attach:' + "
         "encodeURIComponent(t.substring(0, 500));\n"
         "            return;\n"
         "        }\n"
         "        const attachment = await attResp.json();\n"
         "        window.location.hash = '#PROGRESS:attached:' + attachment.id;\n"
         "        const draft = {\n"
         "            bodyJson: JSON.parse(" +
         js_string_literal(document_json) +
         "),\n"
         "            tabId: 'for-you',\n"
         "            surface: 'feed',\n"
         "            replyMinimumRole: 'everyone',\n"
         "            trigger_at: " +
         js_string_literal(trigger_at) +
         ",\n"
         "            attachmentIds: [attachment.id],\n"
         "        };\n"
         "        const draftResp = await fetch('/api/v1/comment/draft', {\n"
         "            method: 'POST', credentials: 'include', headers,\n"
         "            body: JSON.stringify(draft),\n"
         "        });\n"
         "        const text = await draftResp.text();\n"
         "        if (draftResp.ok) {\n"
         "            window.location.hash = '#OK:' + encodeURIComponent(text);\n"
         "        } else {\n"
         "            window.location.hash = '#ERR:' + draftResp.status + ':draft:' + "
         "encodeURIComponent(text.substring(0, 500));\n"
         "        }\n"
         "    }" +
         std::string(PAGE_SCRIPT_TAIL);
}

std::expected<std::int64_t, std::string> upload_and_create_draft(shell::App &app,
                                                                 const queue::MediaResultRaw &image,
                                                                 const nlohmann::json &document,
                                                                 const std::string &trigger_at) {
  const std::string data_uri = make_data_uri(image);
  // Counted in bytes here but in UTF-16 units by the page's `length`; the two agree because a data
  // URI with a plain MIME type is pure ASCII.
  const std::size_t expected_length = data_uri.size();
  out_line("[upload-draft] Data URI size: " + std::to_string(expected_length) + " bytes (" +
           megabytes(expected_length) + " MB)");

  PageWindow window(app, std::string(POSTER_LABEL));
  support::log_line("[webview poster/upload-draft] opening — " + local_hms(app.clock));

  if (auto opened = window.open("Uploading\xE2\x80\xA6", 1, 1); !opened) {
    return std::unexpected("Failed to create poster webview: " + opened.error());
  }
  if (!window.wait_for_page(PAGE_POLLS)) {
    window.close(1500ms);
    return std::unexpected(std::string(PAGE_NOT_LOADED_ERROR));
  }

  out_line("[upload-draft] Webview ready, transferring data...");
  // The array must exist before the first chunk arrives, since each chunk script calls push on it.
  if (auto r = window.evaluate("window._chunks = [];"); !r) {
    return std::unexpected("JS init failed: " + r.error());
  }
  app.clock.sleep_for(100ms);

  const auto chunks = split_chunks(data_uri);
  out_line("[upload-draft] Sending " + std::to_string(chunks.size()) + " chunks of ~1MB each");
  // Chunks go in index order because the page joins them in the order they were pushed. The image
  // from the make_data_uri example, 4,000,022 characters long, takes five chunks, the last of 22
  // characters, and 750 ms of pauses.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string script = "window._chunks.push(" + js_string_literal(chunks[i]) + ");";
    if (auto r = window.evaluate(script); !r) {
      return std::unexpected("JS chunk " + std::to_string(i) + " transfer failed: " + r.error());
    }
    app.clock.sleep_for(150ms);
  }

  out_line("[upload-draft] All chunks sent, verifying...");
  if (auto r = window.evaluate("window._imgData = window._chunks.join(''); window._chunks = null; "
                               "window.location.hash = '#READY:' + window._imgData.length;");
      !r) {
    return std::unexpected("JS join failed: " + r.error());
  }

  // Empty means that no READY fragment was seen, which is a time-out. A malformed number is stored
  // as 0 instead, so it ends the polling and is reported as a corrupt transfer.
  std::optional<std::uint64_t> ready;
  window.poll(20, [&](std::string_view address) {
    const auto fragment = fragment_of(address);
    if (fragment && fragment->starts_with("READY:")) ready = parse_ready_length(fragment->substr(6));
    return ready.has_value();
  });
  if (!ready) {
    window.close();
    return std::unexpected(
        std::string("Data transfer verification timed out — chunks may not have been received"));
  }
  out_line("[upload-draft] Data verified: got " + std::to_string(*ready) + ", expected " +
           std::to_string(expected_length));
  if (*ready != expected_length) {
    window.close();
    return std::unexpected("Data transfer corrupt: expected " + std::to_string(expected_length) +
                           " chars, got " + std::to_string(*ready));
  }

  std::string document_json;
  // dump() throws when a string in the document is not valid UTF-8; the catch turns that into this
  // function's error text.
  try {
    document_json = document.dump();
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(std::string("JSON error: ") + e.what());
  }
  if (auto r = window.evaluate(build_upload_script(document_json, trigger_at)); !r) {
    return std::unexpected("JS upload failed: " + r.error());
  }
  out_line("[upload-draft] Upload JS injected, polling for result...");

  // Holds the last fragment reported, prefix included, both to log each stage once rather than at
  // every poll and to name the stage in the time-out error, as in "at stage:
  // PROGRESS:uploaded:17".
  std::string last_progress;
  std::optional<FragmentAnswer> answer;
  window.poll(360, [&](std::string_view address) {
    const auto fragment = fragment_of(address);
    if (fragment && fragment->size() >= 9 && fragment->starts_with("PROGRESS:") &&
        *fragment != last_progress) {
      last_progress = std::string(*fragment);
      out_line("[upload-draft] " + last_progress);
    }
    answer = read_fragment_answer(address);
    if (answer && answer->ok) out_line("[upload-draft] Success!");
    if (answer && !answer->ok) out_line("[upload-draft] Error: " + answer->text);
    return answer.has_value();
  });
  if (!answer) out_line("[upload-draft] TIMEOUT — last progress: " + last_progress);
  window.close(1500ms);

  // No progress at all suggests that the script never started, because setting
  // "#PROGRESS:uploading" comes before its first request. Both texts begin with
  // UPLOAD_TIMEOUT_PREFIX, which must stay in front.
  if (!answer) {
    if (last_progress.empty()) {
      return std::unexpected(std::string(UPLOAD_TIMEOUT_PREFIX) +
                             " — JS may not have executed (no progress reported)");
    }
    return std::unexpected(std::string(UPLOAD_TIMEOUT_PREFIX) + " at stage: " + last_progress);
  }
  if (!answer->ok) return std::unexpected("API error: " + answer->text);
  // The OK text is the draft call's whole reply, from which the draft's id still has to be read.
  return draft_id_from_response(answer->text);
}

}  // namespace substack
