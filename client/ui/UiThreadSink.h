#pragma once

#include <QMetaObject>
#include <QPointer>

#include "account/AccountMessages.h"

// A sink that worker threads may call: each message is copied to receiver's thread and handed to
// handler there, unless receiver has been destroyed by then.
template <typename T>
MessageSink UiThreadSink(T* receiver, void (T::*handler)(const WorkerMessage&)) {
    QPointer<T> self(receiver);
    return [self, handler](const WorkerMessage& message) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, handler, message] {
                if (self) {
                    (self.data()->*handler)(message);
                }
            },
            Qt::QueuedConnection);
    };
}
