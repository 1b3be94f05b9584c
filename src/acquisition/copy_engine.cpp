/*
 * Copies a source into an image, records in an AcquisitionMap what was read and what was not, and
 * resumes from a saved map. run_acquisition checks the inputs, loads or creates the map, sizes the
 * image and hands over to Run. Run first copies the pending extents in blocks, reading the next
 * block while a writer thread stores the previous one, then retries unreadable extents in smaller
 * pieces on the calling thread. Threads exchange buffers and results through CommandChannel and
 * OneShot; the map is touched by the calling thread alone. A checkpoint flushes the image before
 * it saves a map that claims those bytes.
 */
#include "src/acquisition/copy_engine.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <variant>
#include <vector>

namespace holven::acquisition {
namespace {

using platform::Env;
using platform::IoError;
using platform::IoErrorKind;

// Buffers start at a page boundary, so that direct reads may fill them.
constexpr std::size_t kBufferAlignment = 4096;
// The allocator has no state and compares equal to itself for any type, so moving a Buffer hands
// over its storage instead of copying it. The alignment therefore survives the trips between Run
// and the writer thread, and a moved-from Buffer is empty.
template <class T>
struct PageAligned {
  using value_type = T;
  PageAligned() = default;
  template <class U>
  PageAligned(const PageAligned<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kBufferAlignment}));
  }
  // Storage from the aligned operator new must go back through the delete that takes the same
  // alignment; a plain delete would be undefined behaviour.
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{kBufferAlignment}); }
  template <class U>
  bool operator==(const PageAligned<U>&) const { return true; }
};
using Buffer = std::vector<unsigned char, PageAligned<unsigned char>>;

constexpr const char* kWriterStopped = "the acquisition destination writer stopped unexpectedly";

Err<AcquisitionError> map_error(AcquisitionMapError e) {
  AcquisitionError out;
  out.kind = AcquisitionErrorKind::Map;
  out.map = std::move(e);
  return Err(std::move(out));
}
Err<AcquisitionError> io_error(AcquisitionErrorKind kind, IoError e) {
  AcquisitionError out;
  out.kind = kind;
  out.io = std::move(e);
  return Err(std::move(out));
}
Err<AcquisitionError> plain_error(AcquisitionErrorKind kind) {
  AcquisitionError out;
  out.kind = kind;
  return Err(std::move(out));
}
Err<AcquisitionError> image_error(IoError e) { return io_error(AcquisitionErrorKind::ImageWrite, std::move(e)); }
Err<AcquisitionError> writer_lost() { return image_error(IoError::of(IoErrorKind::Other, kWriterStopped)); }

// Recognises the refusal by its exact message. If the map code words it differently, retry_passes
// reports an error where it now ends quietly.
bool is_extent_limit(const AcquisitionMapError& e) {
  return e.kind == AcquisitionMapErrorKind::Invalid && e.message == "acquisition map exceeded the extent safety limit";
}

// --- Channels ---

// A one-shot reply: set once by the writer, taken once by the caller. A reply
// that is never set (the writer went away) reads as closed.
template <class T>
class OneShot {
 public:
  // Both ends hold this through a shared_ptr, so either may go away first. An empty value with
  // closed set means that no answer will come.
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;
  };
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    // A command dropped without an answer closes its reply here, so the waiting side wakes with no
    // value and reports the writer as lost. After send() this changes nothing, and a moved-from
    // Sender has a null state.
    ~Sender() { close(); }
    void send(T value) {
      // The value and the closed flag change under one lock, so a waiter that sees closed also
      // sees the value.
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->closed = true;
      state_->ready.notify_all();
    }

   private:
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->ready.notify_all();
    }
    std::shared_ptr<State> state_;
  };
  static std::pair<Sender, std::shared_ptr<State>> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), s};
  }
  // Blocks until the reply is sent or its sender is destroyed. The value is moved out, so call
  // this once for each reply.
  static std::optional<T> wait(State& s) {
    std::unique_lock lock(s.mutex);
    s.ready.wait(lock, [&] { return s.closed; });
    return std::move(s.value);
  }
  // True once wait() would return at once.
  static bool settled(State& s) {
    std::lock_guard lock(s.mutex);
    return s.closed;
  }
};

// The buffer comes back even when the write failed, but await_write passes it on only after a
// success.
struct WriteReply {
  Buffer buffer;
  std::optional<IoError> error;
};
struct FlushReply {
  std::optional<IoError> error;
};
// The command owns the buffer while it is queued and written, so the reading side cannot overwrite
// bytes that are still on their way to the image.
struct WriteCommand {
  OneShot<WriteReply>::Sender reply;
  Buffer buffer;
  std::uint64_t offset;
  std::size_t length;
};
struct FlushCommand {
  OneShot<FlushReply>::Sender reply;
};
using Command = std::variant<WriteCommand, FlushCommand>;

// First in, first out, at most one command waiting.
class CommandChannel {
 public:
  // Blocks while another command waits in the slot. Returns false once the channel is closed; the
  // refused command is then destroyed, which closes its reply.
  bool send(Command c) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) return false;
    slot_.emplace(std::move(c));
    // Senders and receivers wait on the same condition variable, so all are woken and each tests
    // its own condition again.
    changed_.notify_all();
    return true;
  }
  // Closing does not discard a waiting command: it is still handed out, and only the call after it
  // returns nullopt.
  std::optional<Command> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (!slot_) return std::nullopt;
    std::optional<Command> out = std::move(slot_);
    slot_.reset();
    changed_.notify_all();
    return out;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Command> slot_;
  bool closed_ = false;
};

// Serves one channel until it is closed and drained. A failed write or sync goes into the reply
// and the loop carries on; ending the run is up to the caller. The flush thread runs this same
// loop on its own channel.
void writer_loop(CommandChannel& channel, ImageSink& image) {
  while (auto command = channel.receive()) {
    if (auto* write = std::get_if<WriteCommand>(&*command)) {
      auto r = image.write_at(write->offset, write->buffer.data(), write->length);
      // The buffer keeps its full block size even when fewer bytes were written, so it can be used
      // again for any later block.
      write->reply.send(WriteReply{std::move(write->buffer), r.ok() ? std::nullopt : std::optional(r.error())});
    } else {
      auto& flush = std::get<FlushCommand>(*command);
      auto r = image.sync();
      flush.reply.send(FlushReply{r.ok() ? std::nullopt : std::optional(r.error())});
    }
  }
}

// --- Reading the source ---

enum class ReadFate { Unreadable, Unavailable, Fatal, Repeat };

// How one failed read of the source is taken. Errors without an errno (made
// by this code or a wrapper) go by their kind.
ReadFate fate_of(const IoError& e) {
  // An errno decides first and the kind is looked at only when os_code is 0. EIO and other errnos
  // not listed count as a bad region, so the run goes on past them.
  switch (e.os_code) {
    case 0: break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case ENOTCONN:
    case ESHUTDOWN: return ReadFate::Unavailable;
    case EACCES:
    case EPERM:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS: return ReadFate::Fatal;
    case EINTR: return ReadFate::Repeat;
    default: return ReadFate::Unreadable;
  }
  switch (e.kind) {
    case IoErrorKind::NotFound:
    case IoErrorKind::UnexpectedEof: return ReadFate::Unavailable;
    case IoErrorKind::PermissionDenied:
    case IoErrorKind::InvalidInput:
    case IoErrorKind::InvalidData:
    case IoErrorKind::Unsupported: return ReadFate::Fatal;
    case IoErrorKind::Interrupted: return ReadFate::Repeat;
    default: return ReadFate::Unreadable;
  }
}

// What one range gave. With partial set, the bytes from good to the end of the range are treated
// as bad: a 1,048,576-byte block that fails at 12,288 has good = 12,288 and 1,036,288 bytes left
// unread.
struct ReadOutcome {
  std::size_t good = 0;
  // Set when the read failed: fatal (the run ends) or a bad region.
  std::optional<AcquisitionError> fatal;
  bool partial = false;
};

// The source's descriptors: the one it was opened with, and, for a block
// device, a direct one. A read goes direct when asked and when its offset,
// length and buffer suit the device; one the device refuses as misaligned
// is made again buffered.
struct SourceReader {
  const AcquisitionSource& source;
  std::optional<platform::DirectReader> direct;

  // Call only while direct is set. Offset, length and buffer address must all be multiples of the
  // alignment: with 4,096, a 512-byte tail does not fit and is read buffered.
  bool fits(std::uint64_t offset, std::size_t length, const unsigned char* buffer) const {
    const std::uint64_t a = direct->alignment;
    return offset % a == 0 && length % a == 0 && reinterpret_cast<std::uintptr_t>(buffer) % a == 0;
  }
};

// Fills out by repeated reads until length is reached or a read fails. After a short read the rest
// is tested for alignment again, so one range can mix direct and buffered reads. The result has
// either fatal or partial set on failure, not both.
ReadOutcome read_source_range(Env& env, const SourceReader& reader, bool direct, std::uint64_t offset,
                              unsigned char* out, std::size_t length) {
  const AcquisitionSource& source = reader.source;
  direct = direct && reader.direct.has_value();
  ReadOutcome r;
  while (r.good < length) {
    const bool go_direct = direct && reader.fits(offset + r.good, length - r.good, out + r.good);
    auto n = env.read_at(go_direct ? reader.direct->fd : source.handle, out + r.good, length - r.good, offset + r.good);
    // This test must come before fate_of, which takes EINVAL as fatal. The switch to buffered
    // reads lasts for this call; the next range tries direct again.
    if (!n.ok() && go_direct && n.error().os_code == EINVAL) {
      direct = false;
      continue;
    }
    if (n.ok()) {
      // Zero bytes inside the capacity would make the loop spin for ever, so it ends the run as an
      // unavailable source.
      if (*n == 0) {
        r.fatal = io_error(AcquisitionErrorKind::SourceUnavailable,
                           IoError::of(IoErrorKind::UnexpectedEof, "source returned zero bytes before its advertised capacity"))
                      .error;
        return r;
      }
      // A count beyond the request would push good past length and make length - good wrap around.
      if (*n > length - r.good) {
        r.fatal = io_error(AcquisitionErrorKind::SourceRead,
                           IoError::of(IoErrorKind::InvalidData, "source reader reported more bytes than requested"))
                      .error;
        return r;
      }
      r.good += *n;
      continue;
    }
    IoError e = std::move(n).error();
    switch (fate_of(e)) {
      // Continues the while loop, not the switch: the same read is made again, with no limit on
      // the number of repeats.
      case ReadFate::Repeat: continue;
      case ReadFate::Unavailable:
        r.fatal = io_error(AcquisitionErrorKind::SourceUnavailable, std::move(e)).error;
        return r;
      case ReadFate::Fatal:
        r.fatal = io_error(AcquisitionErrorKind::SourceRead, std::move(e)).error;
        return r;
      case ReadFate::Unreadable:
        // A device whose medium is gone can answer EIO for ever; that is not
        // a bad sector.
        if (env.device_presence(source.handle) == platform::DevicePresence::Gone) {
          r.fatal = io_error(AcquisitionErrorKind::SourceUnavailable,
                             IoError{IoErrorKind::NotFound, "the source device is gone (" + e.message + ")", e.os_code})
                        .error;
          return r;
        }
        r.partial = true;
        return r;
    }
  }
  return r;
}

// --- The run ---

class Run {
 public:
  // Keeps references to the environment, source, image, store, options and callbacks, so all of
  // them must outlive the run. The map is owned.
  Run(Env& env, SourceReader reader, ImageSink& image, CheckpointStore& store, const AcquisitionOptions& options,
      const StopPredicate& should_stop, const ProgressObserver& report, AcquisitionMap map)
      : env_(env), reader_(std::move(reader)), direct_copy_(options.direct_copy_pass), image_(image), store_(store),
        options_(options), should_stop_(should_stop), report_(report), map_(std::move(map)) {}

  // Runs the copy pass, the retry passes and a last checkpoint. Both passes save before they
  // report a stop, so a stopped run returns at once. An earlier end of the retries, with nothing
  // left or the map at its limit, still reaches the last checkpoint.
  Result<AcquisitionOutcome, AcquisitionError> go() {
    // Blocks and retry pieces never exceed block_size, so this one size holds any read.
    read_buffer_.assign(options_.block_size, 0);
    snapshot_ = map_.count_bytes();
    // A resumed map may already have finished some retry passes, so progress starts from that
    // number rather than from 0.
    pass_ = map_.completed_retry_passes;
    snapshot_.pass = pass_;
    report_(snapshot_);
    HOLVEN_TRY_ASSIGN(bool stopped, copy_pass());
    if (stopped) return outcome(AcquisitionRunStatus::Stopped);
    HOLVEN_TRY_ASSIGN(bool retry_stopped, retry_passes());
    if (retry_stopped) return outcome(AcquisitionRunStatus::Stopped);
    HOLVEN_TRY(checkpoint_direct());
    AcquisitionSnapshot final_counts = map_.count_bytes();
    return outcome(final_counts.unreadable_bytes != 0 ? AcquisitionRunStatus::CompletedWithUnreadableRegions
                                                      : AcquisitionRunStatus::Completed);
  }

 private:
  using Step = Result<void, AcquisitionError>;

  AcquisitionOutcome outcome(AcquisitionRunStatus status) const {
    AcquisitionSnapshot counts = map_.count_bytes();
    return AcquisitionOutcome{counts.capacity_bytes, counts.recovered_bytes, counts.unreadable_bytes,
                              counts.pending_bytes,  pass_,                  map_.generation,
                              status};
  }

  Step update(std::uint64_t offset, std::uint64_t length, AcquisitionExtentState state) {
    auto r = map_.apply_update(offset, length, state, snapshot_);
    if (!r.ok()) return map_error(std::move(r).error());
    return {};
  }

  // Raises the generation and saves; the image is already durable.
  Step save_next() {
    // One more step would wrap the generation to 0 and repeat numbers that were already saved.
    if (map_.generation == std::numeric_limits<std::uint64_t>::max()) {
      return map_error(AcquisitionMapError::invalid("acquisition map generation overflowed"));
    }
    ++map_.generation;
    if (auto r = store_.save(map_); !r.ok()) return map_error(std::move(r).error());
    return {};
  }

  // The sync must come before the save. In the other order a crash between them could leave a map
  // that calls bytes recovered which the image never kept.
  Step checkpoint_direct() {
    if (auto r = image_.sync(); !r.ok()) return image_error(std::move(r).error());
    return save_next();
  }

  // A copy-pass checkpoint, taken now: the one asked for earlier is saved
  // first.
  Step checkpoint_through_writer() {
    HOLVEN_TRY(begin_checkpoint());
    return finish_checkpoint(true);
  }

  // Asks for the image flush of a copy-pass checkpoint and keeps the map as
  // it stands; nothing is in flight, so the flush covers every block the map
  // records. The earlier checkpoint, if still open, is waited for and saved
  // first, so generations are saved in order.
  Step begin_checkpoint() {
    HOLVEN_TRY(finish_checkpoint(true));
    auto [sender, state] = OneShot<FlushReply>::make();
    if (!flush_channel_->send(FlushCommand{std::move(sender)})) return writer_lost();
    // The map is copied because the copy pass goes on changing map_ during the flush. Blocks
    // written after this point are not covered by that flush, so they must not appear in the map
    // it makes savable.
    pending_ = PendingCheckpoint{map_, std::move(state)};
    return {};
  }

  // Saves the open checkpoint once its flush is done; without `wait`, only
  // when it already is.
  Step finish_checkpoint(bool wait) {
    if (!pending_) return {};
    if (!wait && !OneShot<FlushReply>::settled(*pending_->reply)) return {};
    PendingCheckpoint done = std::move(*pending_);
    // Cleared before the wait, so an error below leaves no checkpoint open that would be waited
    // for a second time.
    pending_.reset();
    auto reply = OneShot<FlushReply>::wait(*done.reply);
    if (!reply) return writer_lost();
    if (reply->error) return image_error(*reply->error);
    if (map_.generation == std::numeric_limits<std::uint64_t>::max()) {
      return map_error(AcquisitionMapError::invalid("acquisition map generation overflowed"));
    }
    // The live map and the saved copy get the same number, though the copy has the older extents.
    // From generation 4, the copy is saved as 5 and map_ moves to 5 as well; blocks recorded since
    // then wait for the next checkpoint.
    ++map_.generation;
    done.map.generation = map_.generation;
    if (auto r = store_.save(done.map); !r.ok()) return map_error(std::move(r).error());
    return {};
  }

  // Counts handled bytes and takes a checkpoint at the interval.
  Step handled(std::uint64_t bytes, bool through_writer) {
    // Adds without overflow, stopping at the largest value. With 1 MiB blocks and the default
    // interval of 268,435,456 bytes, a checkpoint falls due after 256 blocks. Unreadable bytes
    // count as well as recovered ones.
    since_checkpoint_ = bytes > std::numeric_limits<std::uint64_t>::max() - since_checkpoint_
                            ? std::numeric_limits<std::uint64_t>::max()
                            : since_checkpoint_ + bytes;
    if (since_checkpoint_ >= options_.checkpoint_interval) {
      HOLVEN_TRY(through_writer ? begin_checkpoint() : checkpoint_direct());
      since_checkpoint_ = 0;
    }
    return {};
  }

  // A block handed to the writer but not confirmed. The map still has it as pending until
  // complete_in_flight has the reply.
  struct InFlight {
    std::uint64_t offset;
    std::size_t length;
    std::shared_ptr<OneShot<WriteReply>::State> reply;
  };

  // Sends a write; the reply is awaited later (or at once by the caller).
  Result<std::shared_ptr<OneShot<WriteReply>::State>, AcquisitionError> send_write(Buffer buffer, std::uint64_t offset,
                                                                                  std::size_t length) {
    auto [sender, state] = OneShot<WriteReply>::make();
    if (!channel_->send(WriteCommand{std::move(sender), std::move(buffer), offset, length})) return writer_lost();
    return state;
  }

  // Waits for the write and returns its buffer. On failure the buffer is dropped along with the
  // reply, and the caller ends the pass.
  Result<Buffer, AcquisitionError> await_write(OneShot<WriteReply>::State& state) {
    auto reply = OneShot<WriteReply>::wait(state);
    if (!reply) return writer_lost();
    if (reply->error) return image_error(*reply->error);
    return std::move(reply->buffer);
  }

  // Requires in_flight_ to be set. The block enters the map only after its write succeeded. A
  // finished earlier flush is saved next, and handled() comes last, so a checkpoint it starts
  // already includes this block.
  Step complete_in_flight() {
    InFlight f = std::move(*in_flight_);
    in_flight_.reset();
    HOLVEN_TRY_ASSIGN(Buffer back, await_write(*f.reply));
    spare_ = std::move(back);
    HOLVEN_TRY(update(f.offset, f.length, AcquisitionExtentState::recovered()));
    HOLVEN_TRY(finish_checkpoint(false));
    HOLVEN_TRY(handled(f.length, true));
    report_(snapshot_);
    return {};
  }

  // Starts the threads, runs the body and always joins them before it returns, since they use the
  // channels that live on this stack frame. The result is true when the run was asked to stop.
  Result<bool, AcquisitionError> copy_pass() {
    CommandChannel channel;
    channel_ = &channel;
    std::thread writer(writer_loop, std::ref(channel), std::ref(image_));
    // Checkpoint flushes go to a thread of their own when the sink allows,
    // so that blocks are read and written while the image is flushed;
    // otherwise they queue behind the writes.
    CommandChannel flushes;
    std::thread flusher;
    flush_channel_ = &channel;
    if (image_.syncs_beside_writes()) {
      // From here the sink can be in sync() on one thread and write_at() on another at the same
      // time, which is why the sink is asked first.
      flusher = std::thread(writer_loop, std::ref(flushes), std::ref(image_));
      flush_channel_ = &flushes;
    }
    auto result = copy_pass_body();
    if (result.ok()) {
      // Nothing stays open past the pass: the retry passes flush directly.
      if (auto r = finish_checkpoint(true); !r.ok()) result = Err(std::move(r).error());
    }
    // Both channels must be closed before the joins, or the threads would wait in receive() for
    // ever. A write still queued after an error is carried out before the writer ends.
    channel.close();
    flushes.close();
    writer.join();
    if (flusher.joinable()) flusher.join();
    channel_ = nullptr;
    flush_channel_ = nullptr;
    pending_.reset();
    in_flight_.reset();
    // Whatever buffer came back is the read buffer of the retry passes.
    if (read_buffer_.size() != options_.block_size) read_buffer_.assign(options_.block_size, 0);
    return result;
  }

  Result<bool, AcquisitionError> copy_pass_body() {
    // The list is taken once, before the updates below split and join the map's extents. On a
    // resumed run it leaves out what was already copied or found unreadable.
    const std::vector<AcquisitionWorkItem> items = select_pass_extents(map_, false);
    for (const AcquisitionWorkItem& item : items) {
      std::uint64_t pos = item.offset;
      const std::uint64_t end = item.offset + item.length;
      while (pos < end) {
        // The last block of an extent may be short: 2,621,440 bytes with 1 MiB blocks give
        // 1,048,576, 1,048,576 and 524,288.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, options_.block_size));
        if (should_stop_()) {
          // The block being written is confirmed and recorded first, so the checkpoint taken on
          // stopping includes it.
          if (in_flight_) HOLVEN_TRY(complete_in_flight());
          HOLVEN_TRY(checkpoint_through_writer());
          return true;
        }
        // This read overlaps the write of the previous block, which is where the pass gains its
        // speed.
        ReadOutcome read = read_source_range(env_, reader_, direct_copy_, pos, read_buffer_.data(), chunk);
        // A failed buffered read leaves the cached pages around it failing
        // too: from here on every read goes around the cache.
        if (read.partial) direct_copy_ = true;
        // Awaited after the read whatever the read gave, so at most one write is open, the map
        // advances in offset order and the writer's buffer is back before the next send.
        if (in_flight_) HOLVEN_TRY(complete_in_flight());
        if (read.fatal) {
          // Saves the progress so far before the source error is returned; if that save fails, its
          // error is returned instead. Bytes read from this block before the failure are not
          // written, and the block stays pending.
          HOLVEN_TRY(checkpoint_through_writer());
          return Err(std::move(*read.fatal));
        }
        if (!read.partial) {
          // No spare exists before the first write has completed, so a second buffer is allocated
          // then. After that two buffers take turns, one being filled while the other is written.
          Buffer next = spare_ ? std::move(*spare_) : Buffer(options_.block_size, 0);
          spare_.reset();
          HOLVEN_TRY_ASSIGN(auto reply, send_write(std::move(read_buffer_), pos, chunk));
          in_flight_ = InFlight{pos, chunk, std::move(reply)};
          read_buffer_ = std::move(next);
        } else {
          const std::size_t good = read.good;
          // A block with a bad region is written step by step with nothing left in flight. With
          // good = 12,288 in a 1 MiB block at 0, bytes 0 to 12,287 become recovered and 1,036,288
          // bytes from 12,288 become unreadable with 1 attempt.
          if (good > 0) {
            HOLVEN_TRY_ASSIGN(auto reply, send_write(std::move(read_buffer_), pos, good));
            HOLVEN_TRY_ASSIGN(read_buffer_, await_write(*reply));
            HOLVEN_TRY(update(pos, good, AcquisitionExtentState::recovered()));
          }
          // Must follow the write of the good bytes, which share this buffer. The bad region is
          // filled with zeros in the image, and a later retry overwrites just what it manages to
          // read.
          std::fill(read_buffer_.begin(), read_buffer_.end(), 0);
          HOLVEN_TRY_ASSIGN(auto reply, send_write(std::move(read_buffer_), pos + good, chunk - good));
          HOLVEN_TRY_ASSIGN(read_buffer_, await_write(*reply));
          HOLVEN_TRY(update(pos + good, chunk - good, AcquisitionExtentState::unreadable(1)));
          HOLVEN_TRY(handled(chunk, true));
          report_(snapshot_);
        }
        pos += chunk;
      }
    }
    // The last block has no following read to complete it, so it is confirmed here.
    if (in_flight_) HOLVEN_TRY(complete_in_flight());
    return false;
  }

  // True when stopped. An update refused for the size of the map ends the
  // retries: the image stays as good as it is, and every later save fits.
  Result<bool, AcquisitionError> retry_passes() {
    while (map_.completed_retry_passes < map_.configured_retry_passes) {
      const std::uint8_t p = static_cast<std::uint8_t>(map_.completed_retry_passes + 1);
      pass_ = p;
      snapshot_.pass = p;
      // The piece halves with each pass down to the minimum. For 1 MiB blocks and a 4,096-byte
      // minimum, passes 1 to 3 use 524,288, 262,144 and 131,072 bytes, and from pass 8 on it stays
      // at 4,096. The outer min keeps a piece within read_buffer_.
      const std::uint64_t piece_size =
          std::min(options_.block_size, std::max(options_.block_size >> p, options_.minimum_retry_size));
      // Taken before the pass starts, so a piece that fails again is not tried twice in one pass.
      const std::vector<AcquisitionWorkItem> items = select_pass_extents(map_, true);
      if (items.empty()) break;
      for (const AcquisitionWorkItem& item : items) {
        // Stays at 65,535 because one more would wrap to 0, and an unreadable extent needs at
        // least 1 attempt.
        const std::uint16_t attempts = item.attempts == 65535 ? 65535 : static_cast<std::uint16_t>(item.attempts + 1);
        std::uint64_t pos = item.offset;
        const std::uint64_t end = item.offset + item.length;
        while (pos < end) {
          const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, piece_size));
          if (should_stop_()) {
            // completed_retry_passes is not raised here, so a resumed run repeats this pass over
            // what is still unreadable. A piece that already failed in it is tried again and its
            // attempts can exceed the number of passes.
            HOLVEN_TRY(checkpoint_direct());
            return true;
          }
          ReadOutcome read = read_source_range(env_, reader_, true, pos, read_buffer_.data(), piece);
          if (read.fatal) {
            HOLVEN_TRY(checkpoint_direct());
            return Err(std::move(*read.fatal));
          }
          const std::size_t good = read.partial ? read.good : piece;
          // Only the bytes that were read are written. The writer thread has ended by now, so the
          // image is written from this thread.
          if (good > 0) {
            if (auto w = image_.write_at(pos, read_buffer_.data(), good); !w.ok()) return image_error(std::move(w).error());
          }
          // Either length can be 0: good when the piece fails at its first byte, the remainder
          // when it reads whole. If the first update is refused the second is not tried, and the
          // first error is the one examined.
          auto recovered = map_.apply_update(pos, good, AcquisitionExtentState::recovered(), snapshot_);
          auto rest = recovered.ok() ? map_.apply_update(pos + good, piece - good,
                                                         AcquisitionExtentState::unreadable(attempts), snapshot_)
                                     : std::move(recovered);
          if (!rest.ok()) {
            // The bytes just written stay in the image even if the map still calls them
            // unreadable. go() then saves the map with this pass not counted as completed.
            if (is_extent_limit(rest.error())) return false;
            return map_error(std::move(rest).error());
          }
          HOLVEN_TRY(handled(piece, false));
          report_(snapshot_);
          pos += piece;
        }
      }
      // Raised only after the whole list was tried, and before the checkpoint, so the saved map
      // contains both the results and the finished pass.
      map_.completed_retry_passes = p;
      HOLVEN_TRY(checkpoint_direct());
      // The checkpoint just taken covers the bytes counted so far, so the interval starts afresh.
      since_checkpoint_ = 0;
    }
    return false;
  }

  Env& env_;
  const SourceReader reader_;
  // Starts as the option says and can only turn on: the copy pass sets it after the first partial
  // read.
  bool direct_copy_;
  ImageSink& image_;
  CheckpointStore& store_;
  const AcquisitionOptions& options_;
  const StopPredicate& should_stop_;
  const ProgressObserver& report_;
  AcquisitionMap map_;

  // Kept in step by apply_update rather than recounted for each report; outcome() counts from the
  // map instead.
  AcquisitionSnapshot snapshot_;
  std::uint8_t pass_ = 0;
  std::uint64_t since_checkpoint_ = 0;
  // Empty while its storage is with the writer; it must be block-sized again before the next read.
  Buffer read_buffer_;
  std::optional<Buffer> spare_;
  std::optional<InFlight> in_flight_;
  // Points at a local of copy_pass and is null outside it, so send_write may be used only during
  // that pass.
  CommandChannel* channel_ = nullptr;
  // The copy pass's checkpoint asked for and not yet saved: the map as it
  // stood when its flush was asked for.
  struct PendingCheckpoint {
    AcquisitionMap map;
    std::shared_ptr<OneShot<FlushReply>::State> reply;
  };
  std::optional<PendingCheckpoint> pending_;
  CommandChannel* flush_channel_ = nullptr;
};

// Neighbours in the same state are always joined, so a map with nothing copied yet is exactly one
// pending extent.
bool all_pending(const AcquisitionMap& map) {
  return map.extents.size() == 1 && map.extents[0].state.kind == ExtentStateKind::Pending;
}

}  // namespace

Result<std::uint64_t, IoError> FileImageSink::length() {
  HOLVEN_TRY_ASSIGN(platform::FileInfo info, env_.stat(fd_));
  return info.size;
}
Result<void, IoError> FileImageSink::set_length(std::uint64_t length) { return env_.set_size(fd_, length); }
Result<void, IoError> FileImageSink::sync() { return env_.flush_data(fd_); }
Result<void, IoError> FileImageSink::write_at(std::uint64_t offset, const void* data, std::size_t length) {
  // Compared by subtraction, because offset + length could itself wrap and pass the test.
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
    return Err(IoError::of(IoErrorKind::InvalidInput, "image write offset overflow"));
  }
  // No writeback is started per block: the kernel writes behind on its own,
  // and a checkpoint's flush runs beside the copy (syncs_beside_writes).
  return env_.write_all_at(fd_, data, length, offset);
}

std::string AcquisitionError::text() const {
  switch (kind) {
    case AcquisitionErrorKind::Map: return map.text();
    case AcquisitionErrorKind::SourceMismatch: return "the selected source no longer matches the acquisition checkpoint";
    case AcquisitionErrorKind::DestinationMismatch:
      return "the image destination no longer matches the acquisition checkpoint";
    case AcquisitionErrorKind::NonEmptyImage:
      return "refusing to overwrite a non-empty image that has no acquisition checkpoint";
    case AcquisitionErrorKind::ImageLengthChanged:
      return "the acquisition image length changed (expected " + std::to_string(expected_length) + " bytes, found " +
             std::to_string(found_length) + ")";
    case AcquisitionErrorKind::SourceUnavailable: return "the acquisition source became unavailable: " + io.message;
    case AcquisitionErrorKind::SourceRead: return "could not read the acquisition source: " + io.message;
    case AcquisitionErrorKind::ImageWrite: return "could not write the acquisition image: " + io.message;
  }
  // Reached only if kind holds none of the values above.
  return {};
}

// Options and destination are checked before the store or the image is touched.
// checkpoint_interval and direct_copy_pass are not compared with a saved map, so they may change
// between runs of one image.
Result<AcquisitionOutcome, AcquisitionError> run_acquisition(Env& env, const AcquisitionSource& source,
                                                             ImageSink& image,
                                                             const AcquisitionDestinationIdentity& destination,
                                                             CheckpointStore& store, const AcquisitionOptions& options,
                                                             const StopPredicate& should_stop,
                                                             const ProgressObserver& report) {
  if (auto r = options.validate(source.identity); !r.ok()) return map_error(std::move(r).error());
  if (auto r = destination.validate(); !r.ok()) return map_error(std::move(r).error());
  auto loaded = store.load();
  if (!loaded.ok()) return map_error(std::move(loaded).error());
  const std::uint64_t capacity = source.identity.capacity_bytes;
  AcquisitionMap map;
  if (!loaded->has_value()) {
    auto length = image.length();
    if (!length.ok()) return image_error(std::move(length).error());
    // Without a map nothing tells what the image's bytes are, so it must be empty. This is tested
    // before the first map is saved.
    if (*length != 0) return plain_error(AcquisitionErrorKind::NonEmptyImage);
    auto fresh = AcquisitionMap::create(source.identity, destination, options);
    if (!fresh.ok()) return map_error(std::move(fresh).error());
    map = std::move(fresh).value();
    // The map first: a crash before the image is extended leaves a map that
    // the next run resumes, never a full-length image without one.
    if (auto r = store.save(map); !r.ok()) return map_error(std::move(r).error());
    if (auto r = image.set_length(capacity); !r.ok()) return image_error(std::move(r).error());
    if (auto r = image.sync(); !r.ok()) return image_error(std::move(r).error());
  } else {
    map = std::move(**loaded);
    if (!(map.source == source.identity)) return plain_error(AcquisitionErrorKind::SourceMismatch);
    // The comparison includes volume_uuid, and a missing one differs from a present one: a map
    // saved without it matches only a destination given without it.
    if (!(map.destination == destination)) return plain_error(AcquisitionErrorKind::DestinationMismatch);
    if (map.block_size != options.block_size || map.minimum_retry_size != options.minimum_retry_size ||
        map.configured_retry_passes != options.retry_passes) {
      return map_error(AcquisitionMapError::invalid("acquisition options differ from the existing checkpoint"));
    }
    auto length = image.length();
    if (!length.ok()) return image_error(std::move(length).error());
    if (*length != capacity) {
      // The first map was saved, the image not yet extended.
      if (!(*length == 0 && map.generation == 0 && all_pending(map))) {
        AcquisitionError e;
        e.kind = AcquisitionErrorKind::ImageLengthChanged;
        e.expected_length = capacity;
        e.found_length = *length;
        return Err(std::move(e));
      }
      if (auto r = image.set_length(capacity); !r.ok()) return image_error(std::move(r).error());
      if (auto r = image.sync(); !r.ok()) return image_error(std::move(r).error());
    }
  }
  // When no direct reader is available the optional is empty, and read_source_range uses the
  // buffered handle throughout.
  Run run(env, SourceReader{source, env.open_direct_reader(source.handle)}, image, store, options, should_stop, report,
          std::move(map));
  return run.go();
}

}  // namespace holven::acquisition
