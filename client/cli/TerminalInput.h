#pragma once

#include <QString>

#include <optional>

// One line from standard input without its line end ("\n" or "\r\n"); no value at end of input.
std::optional<QString> ReadStdinLine();

// Whether standard input is a terminal (and so a person may be asked there).
bool StdinIsTerminal();

// Asks for a secret (a password, an SMS code) on the controlling terminal: the prompt is shown
// there, what is typed is not echoed, and the line ends before anything else is printed. When
// standard input is not a terminal, its next line is the answer (the prompt goes to stderr on a
// line of its own); once that input has ended, the terminal is asked. No value when neither
// has one.
std::optional<QString> AskSecret(const QString& prompt);

// The password for a sign-in: with `fromStdin` the first line of standard input, else asked
// with `prompt` on the terminal when standard input is one. No value, with `error` set to what
// to do, when there is none.
std::optional<QString> ObtainPassword(bool fromStdin, const QString& prompt, QString* error);
