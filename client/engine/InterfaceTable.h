#pragma once
// The system's network links with their traffic counters.

#include <QList>
#include <QString>
#include <cerrno>
#include <cstdint>

struct InterfaceRow {
    QString name;
    QString alias;  // empty when the link has none
    int64_t outOctets = 0;
    int64_t inOctets = 0;
    int index = 0;  // the kernel's link index; 0 when not known
};

class IInterfaceTable {
public:
    virtual ~IInterfaceTable() = default;
    // Fills `rows` with every link, in index order. 0, or a non-zero error code (an errno).
    virtual int Read(QList<InterfaceRow>* rows) = 0;
    // Fills `row` with the one link of that index. 0; ENODEV when there is no such link; another
    // non-zero error code when the table cannot be read. This one reads the whole table.
    virtual int ReadLink(int index, InterfaceRow* row) {
        QList<InterfaceRow> rows;
        if (const int rc = Read(&rows); rc != 0) {
            return rc;
        }
        for (const InterfaceRow& r : rows) {
            if (index > 0 && r.index == index) {
                *row = r;
                return 0;
            }
        }
        return ENODEV;
    }
};
