// The file operations with the cause of a failure, for the exported
// members (which answer only true or false) and for the tool (which says
// why).
#ifndef KESTRANE_SRC_FILE_CODEC_H
#define KESTRANE_SRC_FILE_CODEC_H

namespace kestrane {

enum class Direction { kEncrypt, kDecrypt };

// Causes that are not the system's, negative beside errno values.
constexpr int kEmptySource = -1;    // nothing to scramble or unscramble
constexpr int kNotARecord = -2;     // first byte is no key index
constexpr int kTooLarge = -3;       // the result would not fit in an int
constexpr int kSourceChanged = -4;  // the source changed size while read

// 0 when the whole result reached the destination, or the cause.
int TransformFile(const char* sourcePath, const char* destinationPath, Direction direction);

}  // namespace kestrane

#endif
