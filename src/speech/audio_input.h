#pragma once

#include <QByteArray>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// Where the recognizer's audio comes from: 16 kHz, mono, signed 16-bit little-endian PCM.
namespace ozmi::speech {

class AudioInput {
public:
    using DataHandler = std::function<void(const char* data, std::size_t size)>;
    using FailureHandler = std::function<void(const std::string& reason)>;

    virtual ~AudioInput() = default;

    // Begins capturing on the calling thread, whose event loop then delivers the audio to {on_data} and a lost
    // device to {on_failure}. Throws SpeechError when there is no such device or it cannot be opened.
    virtual void start(DataHandler on_data, FailureHandler on_failure) = 0;
    // Ends capturing; no handler is called afterwards. Safe to call more than once.
    virtual void stop() = 0;
};

// Makes the input of one listening period; called on the recognizer's own thread.
using AudioInputFactory = std::function<std::unique_ptr<AudioInput>()>;

// The microphone through Qt Multimedia: the device with id {device_id}, or the system's default when empty.
AudioInputFactory microphone_input(std::string device_id);

// Plays {pcm} as if a microphone heard it, {speed} times faster than real time, then silence for as long as it
// is kept running (a microphone in a quiet room). For feeding recorded speech, and for measurements.
AudioInputFactory memory_input(QByteArray pcm, double speed = 1.0);

} // namespace ozmi::speech
