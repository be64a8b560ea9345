// Passing outside text (a package directory, a volume path, a name read
// from a package) to the shell as exactly one word: the text is wrapped in
// single quotes, each single quote inside it written as '\'' , so blanks,
// quotes, ";" or "$(...)" can neither break nor extend the command line.
#pragma once
#include <cstddef>

// Appends `word` as one single-quoted shell word to the terminated text in
// `dst` (`size` bytes). Returns true when the whole word fitted. When it does
// not fit (or `word` is null, or `dst` holds no terminated text), nothing is
// appended: a word is never cut inside its quotes, since a cut word names a
// different path.
bool shell_quote_append(char* dst, size_t size, const char* word);

// The array form: the size comes from the array type.
template <size_t N>
inline bool shell_quote_append(char (&dst)[N], const char* word)
{
    return shell_quote_append(static_cast<char*>(dst), N, word);
}

// Writes `word` as one single-quoted shell word into `dst` (replacing what
// was there). On failure `dst` holds an empty text.
template <size_t N>
inline bool shell_quote(char (&dst)[N], const char* word)
{
    dst[0] = '\0';
    return shell_quote_append(static_cast<char*>(dst), N, word);
}
