// What a run tells, top to bottom:
//
//   sizes        bytes in words (KiB, MiB...)
//   Reporter     failures, notes and the progress line, one writer at a time
//   JSON         names as JSON strings, whatever their bytes
//   Ledger       each file's outcome, counted and written to the report
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace kestrane_tool {

// Divides by 1024 until the value is below 1024 or the largest unit is reached: 5557452 bytes
// gives 5427.2, then 5.3, so "5.3 MiB". Plain bytes are shown without decimals ("512 B"), and
// values beyond TiB stay in TiB ("2048.0 TiB").
std::string Bytes(std::uint64_t bytes)
{
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string SummaryText(const Tally& tally, bool interrupted, double seconds, const char* doneWord,
                        const char* alreadyWord)
{
    const std::size_t files = tally.Files();
    // The summary is built in a fixed order: the interruption, the file count, other names, done
    // with its bytes, the nonzero counts, failed, and the time.
    std::string text = interrupted ? "interrupted: " : "";
    text += std::to_string(files) + (files == 1 ? " file" : " files");
    if (tally.otherNames > 0) {
        text += " (and " + std::to_string(tally.otherNames) +
                (tally.otherNames == 1 ? " other name of them)" : " other names of them)");
    }
    text += ": " + std::to_string(tally.done) + " " + doneWord + " (" + Bytes(tally.bytes) + ")";
    const auto part = [&text](std::size_t count, const char* what) {
        if (count > 0) {
            text += ", " + std::to_string(count) + " " + what;
        }
    };
    part(tally.already, alreadyWord);
    part(tally.skipped, "skipped");
    part(tally.notStarted, "not started");
    // Unlike the counts added through part, failed is always written, even when it is 0.
    text += ", " + std::to_string(tally.failed) + " failed";
    char time[32];
    std::snprintf(time, sizeof time, ", in %.2f s", seconds);
    return text + time;
}

// The caller holds mutex_. If a progress line is on screen, it is erased first with a carriage
// return and clear-to-end-of-line, so the message gets a line of its own. The next Progress call
// draws the progress line again.
void Reporter::LineLocked(const std::string& text)
{
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
    std::fprintf(stderr, "kestrane: %s\n", text.c_str());
}

void Reporter::Failure(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    LineLocked(text);
}

void Reporter::Note(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!quiet_) {
        LineLocked(text);
    }
}

void Reporter::Progress(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) {
        // No newline is written, so the next Progress or LineLocked call overwrites this line in
        // place. shown_ records that a partial line is on the terminal.
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
}

void Reporter::Clear()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
}

// Each atomic is read on its own, so the counts are not one consistent instant while workers run.
// notStarted is whatever remains of files: with 10 files, 6 done and 1 failed, it is 3. It is 0
// when the ended counts exceed files.
Tally Counters::Snapshot(std::size_t files, std::size_t otherNames) const
{
    Tally tally;
    tally.otherNames = otherNames;
    tally.done = done;
    tally.already = already;
    tally.skipped = skipped;
    tally.failed = failed;
    tally.bytes = bytes;
    const std::size_t ended = tally.done + tally.already + tally.skipped + tally.failed;
    tally.notStarted = files > ended ? files - ended : 0;
    return tally;
}

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t Utf8Length(const std::string& text, std::size_t i)
{
    const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    // The accepted lead bytes leave out C0, C1 and F5 to FF. C0 and C1 could only start overlong
    // two-byte forms, and F5 to FF would go past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, value = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is not UTF-8, so its lead byte is escaped on its
    // own.
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i + k) & 0x3Fu);
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    // minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. Encoded
    // surrogates are rejected too: ED A0 80 decodes to 0xD800.
    return value < minimum || value > 0x10FFFF || surrogate ? 0 : length;
}

}  // namespace

std::string JsonString(const std::string& text)
{
    std::string json = "\"";
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            json += '\\';
            json += static_cast<char>(byte);
            ++i;
        } else if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            json += escape;
            ++i;
        } else if (byte < 0x80) {
            json += static_cast<char>(byte);
            ++i;
        } else if (const std::size_t length = Utf8Length(text, i); length > 0) {
            json.append(text, i, length);
            i += length;
        } else {
            std::snprintf(escape, sizeof escape, "\\udc%02x", byte);
            json += escape;
            ++i;
        }
    }
    return json + "\"";
}

Ledger::~Ledger()
{
    // Only a file that OpenReport opened is closed; standard output is left open.
    if (ownReport_ && report_ != nullptr) {
        std::fclose(report_);
    }
}

int Ledger::OpenReport(const std::string& path)
{
    if (path == "-") {
        report_ = stdout;
        return 0;
    }
    report_ = std::fopen(path.c_str(), "wb");
    ownReport_ = report_ != nullptr;
    // fopen may fail without setting errno, so EIO stands in to keep the result nonzero.
    return report_ != nullptr ? 0 : (errno != 0 ? errno : EIO);
}

void Ledger::SetFiles(std::size_t count)
{
    // All marks are reset, so this must run before any worker calls Mark.
    ended_.assign(count, 0);
}

void Ledger::Line(const std::string& line)
{
    // The check runs before the lock; the lock covers only the two writes, so report lines from
    // workers never interleave.
    if (report_ != nullptr) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::fputs(line.c_str(), report_);
        std::fputc('\n', report_);
    }
}

void Ledger::Mark(std::size_t index)
{
    // kNoIndex, and any index beyond SetFiles' count, is ignored. Files that the walk found wrong
    // are counted but never listed as not started.
    if (index < ended_.size()) {
        ended_[index] = 1;
    }
}

bool Ledger::Ended(std::size_t index) const
{
    return index < ended_.size() && ended_[index] != 0;
}

void Ledger::Done(std::size_t index, const std::string& path, std::uint64_t bytes)
{
    // Each outcome marks its index, adds to its counter, and writes one report line. Skipped and
    // Failed also tell the Reporter.
    Mark(index);
    ++counters_.done;
    counters_.bytes += bytes;
    Line("{\"path\":" + JsonString(path) +
         ",\"result\":\"done\",\"bytes\":" + std::to_string(bytes) + "}");
}

void Ledger::Already(std::size_t index, const std::string& path)
{
    Mark(index);
    ++counters_.already;
    Line("{\"path\":" + JsonString(path) + ",\"result\":\"already done\"}");
}

void Ledger::Skipped(std::size_t index, const std::string& path, const std::string& text)
{
    Mark(index);
    ++counters_.skipped;
    reporter_.Note(text);
    Line("{\"path\":" + JsonString(path) + ",\"result\":\"skipped\",\"why\":" + JsonString(text) +
         "}");
}

void Ledger::Failed(std::size_t index, const std::string& path, const std::string& text)
{
    Mark(index);
    ++counters_.failed;
    reporter_.Failure(text);
    Line("{\"path\":" + JsonString(path) + ",\"result\":\"failed\",\"why\":" + JsonString(text) +
         "}");
}

int Ledger::Close(const std::vector<std::string>& paths, const Tally& tally, bool interrupted,
                  double seconds)
{
    if (report_ == nullptr) {
        return 0;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Indices that no outcome marked get a "not started" line. With no report open this loop
        // never runs.
        if (!Ended(i)) {
            Line("{\"path\":" + JsonString(paths[i]) + ",\"result\":\"not started\"}");
        }
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", seconds);
    Line("{\"totals\":{\"files\":" + std::to_string(tally.Files()) + ",\"done\":" +
         std::to_string(tally.done) + ",\"already_done\":" + std::to_string(tally.already) +
         ",\"skipped\":" + std::to_string(tally.skipped) + ",\"failed\":" +
         std::to_string(tally.failed) + ",\"not_started\":" + std::to_string(tally.notStarted) +
         ",\"bytes\":" + std::to_string(tally.bytes) +
         ",\"interrupted\":" + (interrupted ? "true" : "false") + ",\"seconds\":" + time + "}}");
    // errno is cleared first so that a stale value is not taken as the cause of a flush or stream
    // error that did not set it.
    errno = 0;
    const bool failed = std::fflush(report_) != 0 || std::ferror(report_) != 0;
    const int error = failed ? (errno != 0 ? errno : EIO) : 0;
    // A failure of fclose is returned only when the flush succeeded, so the first error wins.
    // Standard output is flushed but never closed.
    if (ownReport_) {
        const bool closeFailed = std::fclose(report_) != 0;
        report_ = nullptr;
        if (closeFailed && error == 0) {
            return errno != 0 ? errno : EIO;
        }
    }
    return error;
}

}  // namespace kestrane_tool
