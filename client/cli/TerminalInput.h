#pragma once

#include <QString>

#include <optional>

// One line from standard input without its line end ("\n" or "\r\n"); no value at end of input.
std::optional<QString> ReadStdinLine();

// Asks for a value: the prompt goes to stderr, the answer is the next line of standard input,
// or, once that has ended, a line typed on the controlling terminal. No value when neither has
// one.
std::optional<QString> AskLine(const QString& prompt);
