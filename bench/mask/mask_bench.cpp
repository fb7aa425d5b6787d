// Prints how long MaskSecrets, and the log's whole preparation of a line (control characters
// written out, then masking), take on 1 MB and 10 MB texts of several shapes, beside one plain
// pass over the same text (a copy and a search that finds nothing) as the floor.
//
//   qn_mask_bench [runs]     (default 5 runs per figure; min / median / max in milliseconds)
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "core/OutsideText.h"
#include "core/SecretMask.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double min = 0, median = 0, max = 0;
};

Figures Measure(int runs, const std::function<qsizetype()>& work) {
    std::vector<double> ms;
    qsizetype sink = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        sink += work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    if (sink == -1) {
        std::puts("");  // keeps the work from being optimised away
    }
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

QString Repeat(qsizetype size, const std::function<QString(int)>& piece) {
    QString text;
    text.reserve(size + 256);
    for (int i = 0; text.size() < size; ++i) {
        text += piece(i);
    }
    return text;
}

// Printable text with line ends, escapes and tabs mixed in, and now and then a secret.
QString Noise(qsizetype size) {
    std::mt19937 random(7);
    QString text;
    text.reserve(size + 64);
    while (text.size() < size) {
        const unsigned r = random() % 100;
        if (r < 2) {
            text += QStringLiteral(" password=x");
        } else if (r < 5) {
            text += QChar(char16_t(random() % 32));
        } else {
            text += QChar(char16_t(32 + random() % 95));
        }
    }
    return text;
}

struct Shape {
    const char* name;
    std::function<QString(qsizetype)> make;
};

void Row(const char* shape, const char* what, qsizetype size, const Figures& f,
         const Figures& floor) {
    std::printf("%-26s %-22s %6.1f MB %9.1f %9.1f %9.1f   floor %7.1f   x%.1f\n", shape, what,
                size / 1e6, f.min, f.median, f.max, floor.median, f.median / floor.median);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Shape shapes[] = {
        {"phrase lines (old worst)",
         [](qsizetype size) {
             return Repeat(size, [](int i) { return QStringLiteral("u Password p%1\n").arg(i); });
         }},
        {"one line of phrases",
         [](qsizetype size) {
             return Repeat(size, [](int) { return QStringLiteral("Password x "); });
         }},
        {"JSON answers",
         [](qsizetype size) {
             return Repeat(size, [](int i) {
                 return QStringLiteral(
                            "{\"X-LW-AUTH-HEADER\":\"tok%1\",\"psk\":\"k\",\"ipsecPassword\":"
                            "\"p\",\"gateway\":\"198.51.100.7\",\"code\":0}\n")
                     .arg(i);
             });
         }},
        {"noise with controls", [](qsizetype size) { return Noise(size); }},
    };
    std::printf("%-26s %-22s %9s %9s %9s %9s   (milliseconds, %d runs)\n", "shape", "work", "size",
                "min", "median", "max", runs);
    for (const qsizetype size : {qsizetype(1000000), qsizetype(10000000)}) {
        for (const Shape& shape : shapes) {
            const QString text = shape.make(size);
            const Figures floor = Measure(runs, [&text] {
                const QString copy(text.constData(), text.size());
                return copy.indexOf(QLatin1String("\x01\x02\x03")) + copy.size();
            });
            Row(shape.name, "MaskSecrets", text.size(),
                Measure(runs, [&text] { return MaskSecrets(text).size(); }), floor);
            Row(shape.name, "log line (escape+mask)", text.size(),
                Measure(runs, [&text] { return MaskSecrets(EscapeControls(text)).size(); }), floor);
        }
    }
    return 0;
}
