/*
 * Plays clips one after another on a thread of its own. SpeakerOutput posts each clip to a Player
 * living on that thread, which queues it and runs at most one sink at a time; the sink going idle
 * marks the end of a clip and starts the next. A clip that fails is reported through its own
 * handler and the queue moves on. Destruction drops the clips still queued without a report.
 */
#include "speech/audio_output.h"

#include "speech/speech_service.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#include <QThread>
#include <deque>

namespace ozmi::speech {
namespace {

// Lives on the speaker's thread.
class Player final : public QObject {
public:
    ~Player() override { _release(); }

    void enqueue(WavClip clip, AudioOutput::ErrorHandler on_error) {
        queue_.push_back({std::move(clip), std::move(on_error)});
        // While a sink exists, its state handler will fetch this clip when the current one ends.
        if (!sink_)
            _play_next();
    }

private:
    struct Job {
        WavClip clip;
        AudioOutput::ErrorHandler on_error;
    };

    void _play_next() {
        // A started clip leaves sink_ set and ends the loop; only a clip that failed at once lets
        // it go round to the next.
        while (!queue_.empty() && !sink_) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            // Asked again for every clip, so a changed default device takes effect with the next
            // one.
            const QAudioDevice device = QMediaDevices::defaultAudioOutput();
            if (device.isNull()) {
                _report(job, "No speaker found: the system names no default output device");
                continue;
            }
            QAudioFormat format;
            format.setSampleRate(job.clip.sample_rate);
            format.setChannelCount(job.clip.channels);
            format.setSampleFormat(QAudioFormat::Int16);
            buffer_ = new QBuffer(this);
            buffer_->setData(job.clip.pcm);
            buffer_->open(QIODevice::ReadOnly);
            sink_ = new QAudioSink(device, format, this);
            current_ = std::move(job);
            QObject::connect(sink_, &QAudioSink::stateChanged, this, [this](QAudio::State state) {
                if (state == QAudio::IdleState) {
                    _release();
                    _play_next();
                } else if (state == QAudio::StoppedState && sink_ && sink_->error() != QAudio::NoError) {
                    const Job failed = std::move(current_);
                    _release();
                    _report(failed, "Playback failed on the speaker");
                    _play_next();
                }
            });
            sink_->start(buffer_);
            if (sink_->error() != QAudio::NoError) {
                const Job failed = std::move(current_);
                _release();
                _report(failed, "The speaker could not be opened");
            }
        }
    }

    void _release() {
        // Called from the sink's own signal, which must not delete it.
        if (sink_) {
            // Without this, stop() would report its state change to the handler while the sink is
            // still being released.
            sink_->disconnect(this);
            sink_->stop();
            sink_->deleteLater();
            sink_ = nullptr;
        }
        if (buffer_) {
            buffer_->deleteLater();
            buffer_ = nullptr;
        }
    }

    static void _report(const Job& job, const std::string& error) {
        if (job.on_error)
            job.on_error(error);
    }

    std::deque<Job> queue_;
    Job current_;
    QAudioSink* sink_ = nullptr;
    QBuffer* buffer_ = nullptr;
};

class SpeakerOutput final : public AudioOutput {
public:
    SpeakerOutput() {
        thread_.setObjectName(QStringLiteral("speech playback"));
        // No parent, because Qt does not move an object that has one to another thread.
        player_ = new Player;
        player_->moveToThread(&thread_);
        thread_.start();
    }

    ~SpeakerOutput() override {
        // The player's Qt objects belong to its thread, so it is deleted there while the event
        // loop still runs. The call blocks, so this destructor must not run on the playback thread
        // itself, for instance from an error handler.
        QMetaObject::invokeMethod(
            player_, [player = player_] { delete player; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }

    void play(WavClip clip, ErrorHandler on_error) override {
        QMetaObject::invokeMethod(
            player_,
            [player = player_, clip = std::move(clip), on_error = std::move(on_error)]() mutable {
                player->enqueue(std::move(clip), std::move(on_error));
            },
            Qt::QueuedConnection);
    }

private:
    QThread thread_;
    Player* player_ = nullptr;
};

} // namespace

std::unique_ptr<AudioOutput> speaker_output() {
    if (QMediaDevices::audioOutputs().isEmpty() || QMediaDevices::defaultAudioOutput().isNull())
        throw SpeechError("No speaker found: there is no sound server or no output device");
    return std::make_unique<SpeakerOutput>();
}

} // namespace ozmi::speech
