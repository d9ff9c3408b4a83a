// The journal of an in-place run (journal.h):
//
//   lines        each record written, and read back (paths as %XX)
//   states       what a step's file is now, by what it is
//   the journal  opened and locked, appended to, flushed
#include "journal.h"

#include "for_tools.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <utility>

namespace kestrane_tool {
namespace {

// The version written by this run; ParseJournal still reads journals that begin with the version-1
// line below. Both lines are the same length, so the parser compares either one over kMagic's
// length.
constexpr const char* kMagic = "kestrane-journal 2 ";
constexpr const char* kMagicBefore = "kestrane-journal 1 ";

// Only kEncrypt gives "encrypt"; every other operation is written as "decrypt".
const char* OperationWord(Operation operation)
{
    return operation == Operation::kEncrypt ? "encrypt" : "decrypt";
}

// Five space-separated numbers in the order device, inode, size, modified, changed, which is the
// order ReadIdentity reads them back. Five 64-bit values with signs and four spaces fit well
// within 160 bytes.
std::string Identity(const FileId& id)
{
    char text[160];
    std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64,
                  id.device, id.inode, id.size, id.modified, id.changed);
    return text;
}

// Version 1 had no change time.
bool ReadIdentity(std::istringstream& in, FileId& id, int version)
{
    // Set first so that a version-1 identity carries a change time of 0. SameRecorded treats 0 as
    // unknown, and NeverBegun never reports such a step as never begun.
    id.changed = 0;
    return static_cast<bool>(in >> id.device >> id.inode >> id.size >> id.modified) &&
           (version < 2 || static_cast<bool>(in >> id.changed));
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Reads the fields after "step ": seq, origin, op, key, then the unused COPY value (read and
// discarded), the identity and one encoded path. Anything but whitespace after the path rejects
// the line. For example, "3 0 e 7 0 <identity> /a%20b" gives seq 3, op 'e', key 7 and path "/a b".
bool ParseStep(const std::string& rest, Step& step, int version)
{
    std::istringstream in(rest);
    char op = 0;
    int copy = 0;
    std::string path;
    if (!(in >> step.seq >> step.origin >> op >> step.key >> copy) ||
        !ReadIdentity(in, step.before, version) || !(in >> path) || !(in >> std::ws).eof()) {
        return false;
    }
    if (op != 'e' && op != 'd' && op != 'r') {
        return false;
    }
    // The cast works because StepOp's enumerators are these same characters.
    step.op = static_cast<StepOp>(op);
    // The key must fit in one byte, from 0 to 255.
    return step.key >= 0 && step.key < 256 && DecodePath(path, step.path);
}

}  // namespace

// ---- lines --------------------------------------------------------------------

std::string EncodePath(const std::string& path)
{
    // Bytes from 0x80 upward pass through unchanged. Only whitespace and control bytes up to 0x20,
    // DEL and '%' are escaped, so the path never splits into two whitespace-separated fields.
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // For example, "a b%" becomes "a%20b%25".
        if (byte <= 0x20 || byte == 0x7F || c == '%') {
            text += '%';
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        } else {
            text += c;
        }
    }
    // An empty path would leave the line with no field for the parser to read. A lone "%" can
    // stand for it, because an escaped '%' is always written as "%25".
    return text.empty() ? "%" : text;  // never an empty field
}

bool DecodePath(const std::string& text, std::string& path)
{
    path.clear();
    // The empty path written by EncodePath decodes to an empty path and succeeds. Any other text
    // that decodes to nothing fails.
    if (text == "%") {
        return true;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            path += text[i];
            continue;
        }
        // An escape needs two more characters. For "a%2" (size 3), i is 1 and i + 2 = 3 is not
        // below 3, so the text is rejected.
        if (i + 2 >= text.size()) {
            return false;
        }
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return !path.empty();
}

std::string HeaderLine(Operation operation)
{
    // Always writes a version-2 header, even when the journal being appended to was read as
    // version 1.
    return std::string(kMagic) + OperationWord(operation) + "\n";
}

std::string StepLine(const Step& step)
{
    char head[96];
    // The COPY field is always written as 0.
    std::snprintf(head, sizeof head, "step %" PRIu64 " %" PRIu64 " %c %d 0 ", step.seq, step.origin,
                  static_cast<char>(step.op), step.key);
    return head + Identity(step.before) + " " + EncodePath(step.path) + "\n";
}

std::string PlainLine(std::uint64_t seq, std::uint64_t fingerprint)
{
    char text[64];
    // Zero-padded to 16 hex digits. ParseJournal reads the fingerprint back with std::hex.
    std::snprintf(text, sizeof text, "plain %" PRIu64 " %016" PRIx64 "\n", seq, fingerprint);
    return text;
}

std::string DoneLine(std::uint64_t seq, const FileId& after)
{
    return "done " + std::to_string(seq) + " " + Identity(after) + "\n";
}

bool ParseJournal(const std::string& text, JournalContents& contents, std::string& why)
{
    contents = JournalContents();
    // The header must be a complete line; a file with no '\n' at all is not taken for a journal.
    const std::size_t firstEnd = text.find('\n');
    const std::string magic(kMagic);
    int version = 2;
    if (firstEnd != std::string::npos && text.compare(0, magic.size(), kMagicBefore) == 0) {
        version = 1;
    } else if (firstEnd == std::string::npos || text.compare(0, magic.size(), magic) != 0) {
        why = "not a journal of this tool";
        return false;
    }
    // The rest of the first line must be exactly "encrypt" or "decrypt", with nothing after it.
    const std::string word = text.substr(magic.size(), firstEnd - magic.size());
    if (word != "encrypt" && word != "decrypt") {
        why = "not a journal of this tool";
        return false;
    }
    contents.operation = word == "encrypt" ? Operation::kEncrypt : Operation::kDecrypt;
    std::size_t start = firstEnd + 1;
    // intact moves past each good line. Text after the last '\n' is never looked at, so a torn
    // last line is left out without an error.
    contents.intact = start;
    // Only lines that end in '\n' are parsed. A complete line that is bad, including an empty
    // line, fails the whole parse and reports the offset where that line starts.
    for (std::size_t end = text.find('\n', start); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        const std::size_t space = line.find(' ');
        const std::string kind = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        bool good = false;
        if (kind == "step") {
            Step step;
            // Steps must be numbered 1, 2, 3 … in the order written. origin must be an earlier
            // step, or 0, so an undo step can only point backwards.
            good = ParseStep(rest, step, version) && step.seq == contents.steps.size() + 1 &&
                   step.origin < step.seq;
            if (good) {
                contents.steps.push_back(std::move(step));
                // A step begun after an "end" means the run has not ended.
                contents.ended = false;
            }
        } else if (kind == "done") {
            std::istringstream in(rest);
            std::uint64_t seq = 0;
            FileId after;
            good = (in >> seq) && ReadIdentity(in, after, version) && seq >= 1 &&
                   seq <= contents.steps.size();
            if (good) {
                contents.steps[static_cast<std::size_t>(seq - 1)].done = true;
                contents.steps[static_cast<std::size_t>(seq - 1)].after = after;
            }
        } else if (kind == "plain") {
            std::istringstream in(rest);
            std::uint64_t seq = 0;
            std::uint64_t fingerprint = 0;
            // seq is read in decimal and the fingerprint in hex. The plain line must also name a
            // step already read.
            good = (in >> seq >> std::hex >> fingerprint) && (in >> std::ws).eof() && seq >= 1 &&
                   seq <= contents.steps.size();
            if (good) {
                Step& step = contents.steps[static_cast<std::size_t>(seq - 1)];
                step.fingerprinted = true;
                step.plain = fingerprint;
            }
        } else if (line == "end") {
            good = true;
            contents.ended = true;
        } else if (line == "undo") {
            good = true;
            contents.undoing = true;
        }
        if (!good) {
            why = "damaged at byte " + std::to_string(start);
            return false;
        }
        contents.intact = end + 1;
    }
    return true;
}

// ---- states -------------------------------------------------------------------

std::uint64_t SizeAfter(const Step& step)
{
    // A restore gives the file back its recorded size. Encrypting and decrypting take the size the
    // library computes from the input size.
    switch (step.op) {
        case StepOp::kEncrypt:
            return kestrane::ResultSizeOf(kestrane::Direction::kEncrypt, step.before.size);
        case StepOp::kDecrypt:
            return kestrane::ResultSizeOf(kestrane::Direction::kDecrypt, step.before.size);
        case StepOp::kRestore:
            break;
    }
    return step.before.size;
}

bool SameRecorded(const FileId& recorded, const FileId& now)
{
    // A change time of 0 on either side (a version-1 record, or a system without one) is not
    // compared.
    return recorded.device == now.device && recorded.inode == now.inode &&
           recorded.size == now.size && recorded.modified == now.modified &&
           (recorded.changed == 0 || now.changed == 0 || recorded.changed == now.changed);
}

bool NeverBegun(const Step& step)
{
    // A recorded change time of 0 stands for version 1. Such a step is never reported as never
    // begun, because a version-1 journal had no plain lines to prove it.
    return !step.done && !step.fingerprinted && step.before.changed != 0;
}

namespace {

bool IdentityTells(const Step& step, const Observation& seen)
{
    // The identity alone settles the state when there is no file, when it is not a regular file,
    // or when it matches the recorded before identity or (once the step is done) the after
    // identity.
    return !seen.exists || !seen.id.regular || SameRecorded(step.before, seen.id) ||
           (step.done && SameRecorded(step.after, seen.id));
}

}  // namespace

bool NeedsContent(const Step& step, const Observation& seen)
{
    // Only a fingerprinted step can be judged by its content. Without a fingerprint, StateOf
    // answers kOther and needs no read.
    return step.fingerprinted && !IdentityTells(step, seen);
}

FileState StateOf(const Step& step, const Observation& seen)
{
    if (!seen.exists) {
        return FileState::kGone;
    }
    if (!seen.id.regular) {
        return FileState::kOther;
    }
    // The result is checked before the input, so a done step whose file matches its after identity
    // is taken as finished even if it also matches before.
    if (step.done && SameRecorded(step.after, seen.id)) {
        return FileState::kResult;
    }
    if (SameRecorded(step.before, seen.id)) {
        return FileState::kInput;
    }
    // Without a fingerprint the step never changed its file (the line is on
    // disk before the first byte changes): whatever differs is another's.
    if (!step.fingerprinted) {
        return FileState::kOther;
    }
    switch (seen.content) {
        case Observation::Content::kInput:
            return FileState::kInput;
        case Observation::Content::kResult:
            return FileState::kResult;
        case Observation::Content::kNeither:
        // Content that the caller did not read, or that matches neither fingerprint, counts as
        // another's change.
        case Observation::Content::kUnread:
            break;
    }
    return FileState::kOther;
}

// ---- the journal --------------------------------------------------------------

int Journal::Open(const std::string& path, Operation operation, bool create, std::string& why)
{
    path_ = path;
    FileId existing;
    // Follows a final symbolic link, so the checks that follow apply to the file the link leads
    // to.
    const bool exists = Identify(path, true, existing) == 0;
    if (!exists && !create) {
        why = "no such file";
        return ENOENT;
    }
    if (exists && !existing.regular) {
        // A device, a pipe or a directory keeps nothing to resume from.
        why = existing.directory ? "is a directory" : "not a regular file";
        return EINVAL;
    }
    int error = file_.Open(path);
    // The lock is held by another process. Other open failures fall through to the Cause message
    // below.
    if (error == EWOULDBLOCK || error == EAGAIN) {
        why = "in use by another run";
        return error;
    }
    if (error == 0 && file_.OthersMayWrite()) {
        // What a journal says is done to files, with this user's rights:
        // one that someone else may have written could name any of them.
        file_.Close();
        if (!exists) {
            // Made just now, this user's alone, and shown otherwise: the
            // file system makes every file another's or writable by all.
            static_cast<void>(RemoveFile(path));
            why =
                "others may write files there (the file system shows every file so); "
                "name a journal elsewhere with --journal FILE";
        } else {
            why =
                "another user's, or writable by others; a journal must be yours alone "
                "(chmod go-w, or name a new one with --journal FILE)";
        }
        return EPERM;
    }
    std::string text;
    if (error == 0) {
        error = file_.ReadAll(text);
    }
    if (error != 0) {
        why = Cause(error);
        return error;
    }
    // Cut off while its first line was written: nothing was begun.
    const std::string header = HeaderLine(operation);
    // Only a first line cut off before its '\n' is cleared, and only when it is still a prefix of
    // the version-2 magic. For example, "kestrane-journal 2 enc" (22 bytes) matches over its first
    // 19 bytes and is shorter than the 27-byte header, so the file is truncated to 0 and started
    // afresh.
    if (text.find('\n') == std::string::npos && text.size() < header.size() &&
        std::string(kMagic).compare(0, std::min(text.size(), std::string(kMagic).size()), text, 0,
                                    std::min(text.size(), std::string(kMagic).size())) == 0) {
        error = file_.Truncate(0);
        if (error != 0) {
            why = Cause(error);
            return error;
        }
        text.clear();
    }
    if (text.empty()) {
        contents_ = JournalContents();
        contents_.operation = operation;
        // A new journal gets its header on disk before Open returns.
        pending_ = HeaderLine(operation);
        error = Sync();
        if (error != 0) {
            why = "journal cannot be written: " + Cause(error);
        }
        return error;
    }
    if (!ParseJournal(text, contents_, why)) {
        return EINVAL;
    }
    // When create is false, a journal of either operation is accepted.
    if (create && contents_.operation != operation) {
        why = std::string("kept by a run of '") +
              (contents_.operation == Operation::kEncrypt ? "encrypt" : "decrypt") +
              "', not this one";
        return EINVAL;
    }
    for (const Step& step : contents_.steps) {
        // marks_ starts with every step already in the journal, so AddStep numbers new steps after
        // them as ParseJournal requires.
        marks_.push_back({step.origin, step.op, step.done});
    }
    if (contents_.intact < text.size()) {
        // Without this, the next appended line would be joined onto the torn fragment, and the
        // whole journal would then fail to parse.
        error = file_.Truncate(contents_.intact);  // a torn last line
        if (error != 0) {
            why = Cause(error);
        }
    }
    return error;
}

std::string Journal::CopyPath(std::uint64_t seq) const
{
    // For example, journal "/j/run.log" and seq 12 give "/j/run.log.copies/12".
    return path_ + ".copies/" + std::to_string(seq);
}

std::uint64_t Journal::AddStep(Step step)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Seq continues from every step added or read so far. The line stays only in pending_ until
    // the next Sync writes it.
    step.seq = marks_.size() + 1;
    pending_ += StepLine(step);
    marks_.push_back({step.origin, step.op, false});
    contents_.ended = false;
    return marks_.size();
}

void Journal::Settled(std::uint64_t seq)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Grows on demand; seq counts from 1. A seq never settled, or beyond the vector, reads as
    // false in IsSettled.
    if (settled_.size() < seq) {
        settled_.resize(static_cast<std::size_t>(seq), false);
    }
    settled_[static_cast<std::size_t>(seq - 1)] = true;
}

bool Journal::IsSettled(std::uint64_t seq)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return seq <= settled_.size() && settled_[static_cast<std::size_t>(seq - 1)];
}

void Journal::AddPlain(std::uint64_t seq, std::uint64_t fingerprint)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_ += PlainLine(seq, fingerprint);
}

void Journal::AddDone(std::uint64_t seq, const FileId& after)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_ += DoneLine(seq, after);
    // seq must be a step already added or read, because marks_ is indexed by it.
    marks_[static_cast<std::size_t>(seq - 1)].done = true;
}

void Journal::AddLine(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_ += line + "\n";
    // These two lines also update contents_, so a later contents() shows the run's own end or
    // undo.
    if (line == "end") {
        contents_.ended = true;
    } else if (line == "undo") {
        contents_.undoing = true;
    }
}

int Journal::Sync()
{
    // One flush at a time: a flush must cover everything added before it.
    const std::lock_guard<std::mutex> flushing(syncMutex_);
    std::string text;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The pending text is taken under mutex_, so workers can keep adding lines while it is
        // written and flushed.
        text.swap(pending_);
    }
    // Appends keep their order: the workers only add done lines, whose
    // order among themselves does not matter, and steps are added by one
    // thread at a time between flushes.
    // A journal removed or replaced behind the run's back would record the
    // rest of the run where nobody finds it: nothing more is written.
    if (file_.StillAt(path_) != 0) {
        return kJournalMoved;
    }
    // Even with nothing new to append, the file is still flushed, which covers appends from an
    // earlier Sync that failed at the flush.
    int error = text.empty() ? 0 : file_.Append(text);
    if (error == 0) {
        error = file_.Sync();
    }
    return error;
}

}  // namespace kestrane_tool
