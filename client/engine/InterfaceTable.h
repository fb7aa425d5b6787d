#pragma once
// The system's network links with their traffic counters.

#include <QList>
#include <QString>
#include <cstdint>

struct InterfaceRow {
    QString name;
    QString alias;  // empty when the link has none
    int64_t outOctets = 0;
    int64_t inOctets = 0;
};

class IInterfaceTable {
public:
    virtual ~IInterfaceTable() = default;
    // Fills `rows` with every link, in index order. 0, or a non-zero error code (an errno).
    virtual int Read(QList<InterfaceRow>* rows) = 0;
};
