/*
 * Supplies the recognizer's PCM, either captured from a Qt audio device or paced out of a byte
 * array by a timer. Each factory returns a lambda that builds a fresh input on every call, so one
 * factory can serve several listening periods. start stores the data handler and the event loop of
 * the calling thread then feeds it; stop clears it and hands the Qt object to deleteLater.
 */
#include "speech/audio_input.h"

#include "base/logger.h"
#include "speech/speech_protocol.h"
#include "speech/speech_service.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>
#include <algorithm>

namespace ozmi::speech {
namespace {

// Nothing here resamples, so a device that does not support this exact format is refused in start.
QAudioFormat recognition_format() {
    QAudioFormat format;
    format.setSampleRate(protocol::SAMPLE_RATE);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

class MicrophoneInput final : public AudioInput {
public:
    explicit MicrophoneInput(std::string device_id) : device_id_(std::move(device_id)) {}
    ~MicrophoneInput() override { stop(); }

    void start(DataHandler on_data, FailureHandler on_failure) override {
        const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
        if (inputs.isEmpty())
            throw SpeechError("No microphone found: there is no sound server or no input device");
        QAudioDevice device;
        if (device_id_.empty()) {
            device = QMediaDevices::defaultAudioInput();
        } else {
            // The id is matched byte for byte; a device that is gone ends in an error, not in a
            // switch to the default microphone.
            const QByteArray wanted = QByteArray::fromStdString(device_id_);
            const auto found = std::find_if(inputs.begin(), inputs.end(),
                                            [&](const QAudioDevice& input) { return input.id() == wanted; });
            if (found == inputs.end())
                throw SpeechError("No microphone found with the id \"" + device_id_ + "\"");
            device = *found;
        }
        if (device.isNull())
            throw SpeechError("No microphone found: the system names no default input device");
        const QAudioFormat format = recognition_format();
        if (!device.isFormatSupported(format))
            throw SpeechError("The microphone cannot record 16 kHz mono 16-bit audio");

        source_ = std::make_unique<QAudioSource>(device, format);
        // A small buffer keeps the first 100 ms chunk from waiting on a large device period.
        source_->setBufferSize(protocol::CHUNK_BYTES);
        on_data_ = std::move(on_data);
        on_failure_ = std::move(on_failure);
        QIODevice* stream = source_->start();
        // A failure inside start() becomes an exception and not a call of on_failure_, since the
        // state handler is connected only below.
        if (!stream || source_->error() != QAudio::NoError) {
            source_.reset();
            throw SpeechError("The microphone could not be opened");
        }
        QObject::connect(stream, &QIODevice::readyRead, source_.get(), [this, stream] {
            // Blocks arrive in whatever size the device has ready, so the receiver has to cut its
            // own chunks.
            const QByteArray data = stream->readAll();
            if (!data.isEmpty() && on_data_)
                on_data_(data.constData(), static_cast<std::size_t>(data.size()));
        });
        QObject::connect(source_.get(), &QAudioSource::stateChanged, source_.get(), [this](QAudio::State state) {
            if (state == QAudio::StoppedState && source_ && source_->error() != QAudio::NoError && on_failure_) {
                // Moved out and cleared before the call, so a loss is reported at most once and
                // the handler outlives a stop() made from within it.
                const auto report = std::move(on_failure_);
                on_failure_ = nullptr;
                report(source_->error() == QAudio::OpenError ? "the microphone could not be opened"
                                                             : "the microphone stopped delivering audio");
            }
        });
        get_logger().log("Microphone open: " + device.description().toStdString() + " [" + device.id().toStdString() +
                         "]");
    }

    void stop() override {
        on_data_ = nullptr;
        on_failure_ = nullptr;
        if (source_) {
            // Disconnecting first keeps the state change that stop() causes from being handled.
            // readyRead comes from the stream, so there the cleared on_data_ does the silencing.
            source_->disconnect();
            source_->stop();
            // May run inside one of the source's own signals.
            source_.release()->deleteLater();
        }
    }

private:
    std::string device_id_;
    std::unique_ptr<QAudioSource> source_;
    DataHandler on_data_;
    FailureHandler on_failure_;
};

class MemoryInput final : public AudioInput {
public:
    MemoryInput(QByteArray pcm, double speed) : pcm_(std::move(pcm)), speed_(speed) {}
    ~MemoryInput() override { stop(); }

    void start(DataHandler on_data, FailureHandler) override {
        on_data_ = std::move(on_data);
        timer_ = std::make_unique<QTimer>();
        // Timer ticks are irregular under load; what is due follows the clock, so the pace never drifts.
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(10);
        QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { deliver(); });
        clock_.start();
        timer_->start();
    }

    void stop() override {
        if (timer_) {
            timer_->stop();
            // May run inside the timer's own signal.
            timer_.release()->deleteLater();
        }
        on_data_ = nullptr;
    }

private:
    void deliver() {
        // The total that should be out by now, cut down to a whole 16-bit sample. At 32000 bytes a
        // second and speed 1, 10.05 ms gives 321.6, which becomes 321 and then 320.
        const auto due = static_cast<qint64>(static_cast<double>(clock_.nsecsElapsed()) / 1e9 * speed_ *
                                             protocol::BYTES_PER_SECOND) /
                         2 * 2;
        if (due <= delivered_ || !on_data_)
            return;
        QByteArray block;
        block.reserve(due - delivered_);
        // Audio first, then zeros for the rest. With 1000 bytes of pcm_, 960 delivered and 1280
        // due, 40 bytes come from pcm_ and 280 are silence.
        if (delivered_ < pcm_.size())
            block.append(pcm_.mid(delivered_, std::min(due, pcm_.size()) - delivered_));
        block.append(QByteArray(due - delivered_ - block.size(), '\0'));
        delivered_ = due;
        on_data_(block.constData(), static_cast<std::size_t>(block.size()));
    }

    QByteArray pcm_;
    double speed_;
    qint64 delivered_ = 0;
    QElapsedTimer clock_;
    std::unique_ptr<QTimer> timer_;
    DataHandler on_data_;
};

} // namespace

AudioInputFactory microphone_input(std::string device_id) {
    return [device_id] { return std::make_unique<MicrophoneInput>(device_id); };
}

AudioInputFactory memory_input(QByteArray pcm, double speed) {
    // QByteArray shares its data on copy, so the inputs made here do not duplicate the samples.
    return [pcm, speed] { return std::make_unique<MemoryInput>(pcm, speed); };
}

} // namespace ozmi::speech
