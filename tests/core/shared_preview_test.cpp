/*
 * Tests the hand-over of a picture between processes through a named shared-memory object. The
 * publisher writes a 120-byte header and the pixels; a consumer opens the object by name, copies
 * the picture out and acknowledges its sequence, which the publisher polls for. The object goes
 * away with its publisher, so the publisher has to live until the consumer is done. Some tests
 * fork a child to play one side, others write the bytes themselves, and their numeric offsets must
 * follow the header layout.
 */
#include "core/shared_preview.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/shared_memory.h"
#include "tests/core/forked_child.h"

namespace veltrane::core {
namespace {

using test::ForkedChild;

// The process id keeps test runs at the same time apart, the counter keeps the names within one
// run apart.
std::string unique_mapping_name() {
  static int counter = 0;
  return "preview-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// A 4x3 BGRA picture with distinct bytes.
PreviewFrame bgra_frame(std::uint64_t sequence) {
  PreviewFrame frame;
  frame.sequence = sequence;
  frame.frame_index = 7;
  frame.pts = 1234;
  frame.picture_type = 'D';
  // Four pixels of four bytes make a stride of 16, and three rows make the 48 pixel bytes below.
  frame.width = 4;
  frame.height = 3;
  frame.stride = 16;
  frame.pixel_format = 28;
  frame.decode_backend = "vulkan";
  frame.display_color_mode = "tone-mapped-sdr";
  frame.tone_mapped = true;
  // The largest value is 47 * 5 + 1 = 236, so nothing wraps and all 48 bytes differ; a shifted or
  // swapped byte is noticed.
  for (int i = 0; i < 48; ++i) frame.pixels.push_back(static_cast<std::uint8_t>(i * 5 + 1));
  return frame;
}

// Publishes in a child process, announces through a pipe, then polls the
// acknowledgement `polls` times 5 ms apart: exit 0 when acknowledged, 3 when
// not, 1 when publishing failed.
struct PublishingChild {
  int announcements[2] = {-1, -1};
  std::unique_ptr<ForkedChild> child;

  PublishingChild(const std::string& name, const PreviewFrame& frame, int polls) {
    if (::pipe(announcements) != 0) throw std::runtime_error("pipe");
    child = std::make_unique<ForkedChild>([&] {
      ::close(announcements[0]);
      // A local of the lambda, so the object is removed before the child's exit code reaches the
      // parent. The tests can therefore expect the name to be gone after wait().
      auto publisher = SharedPreviewPublisher::publish(name, frame);
      if (!publisher) return 1;
      if (::write(announcements[1], "r", 1) != 1) return 1;
      for (int i = 0; i < polls; ++i) {
        if (publisher->acknowledged()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return 3;
    });
    ::close(announcements[1]);
  }
  ~PublishingChild() { ::close(announcements[0]); }

  // True once the child has announced its picture.
  bool announced() {
    char byte = 0;
    // The parent has closed its own write end, so a child that ends without announcing gives end
    // of file, and this returns false instead of blocking.
    return ::read(announcements[0], &byte, 1) == 1;
  }
};

void expect_same_header_fields(const PreviewFrame& read, const PreviewFrame& written) {
  EXPECT_EQ(read.sequence, written.sequence);
  EXPECT_EQ(read.frame_index, written.frame_index);
  EXPECT_EQ(read.picture_type, written.picture_type);
  EXPECT_EQ(read.width, written.width);
  EXPECT_EQ(read.height, written.height);
  EXPECT_EQ(read.stride, written.stride);
  EXPECT_EQ(read.pixel_format, written.pixel_format);
  EXPECT_EQ(read.tone_mapped, written.tone_mapped);
  EXPECT_EQ(read.display_color_mode, written.display_color_mode);
  EXPECT_EQ(read.pixels, written.pixels);
}

TEST(SharedPreview, PictureCrossesToAnotherProcessAndIsAcknowledged) {
  const std::string name = unique_mapping_name();
  const PreviewFrame frame = bgra_frame(42);
  // 400 polls of 5 ms leave the consumer about two seconds to acknowledge.
  PublishingChild producer(name, frame, 400);
  ASSERT_TRUE(producer.announced());

  const auto read = acquire_shared_preview(name);
  ASSERT_TRUE(read);
  expect_same_header_fields(*read, frame);
  // Fields the header does not carry keep their defaults.
  EXPECT_EQ(read->pts, 0);
  EXPECT_EQ(read->decode_backend, "software");

  // A wrong sequence is refused and leaves the picture unacknowledged, so the producer goes on
  // waiting for 42.
  EXPECT_FALSE(acknowledge_shared_preview(name, 41));
  EXPECT_TRUE(acknowledge_shared_preview("Local\\" + name, 42));
  EXPECT_EQ(producer.child->wait(), 0);
  // The producer removed its mapping when it let go of the publisher.
  EXPECT_FALSE(acquire_shared_preview(name));
}

TEST(SharedPreview, ProducerGivesUpOnAConsumerThatNeverAcknowledges) {
  const std::string name = unique_mapping_name();
  const PreviewFrame frame = bgra_frame(5);
  {
    // With 20 polls the child gives up after about 100 ms, and the acquire below has to happen
    // within that time.
    PublishingChild producer(name, frame, 20);
    ASSERT_TRUE(producer.announced());
    const auto read = acquire_shared_preview(name);
    ASSERT_TRUE(read);
    EXPECT_EQ(producer.child->wait(), 3);
    // Our copy outlives the mapping.
    EXPECT_EQ(read->pixels, frame.pixels);
  }
  EXPECT_FALSE(acquire_shared_preview(name));
  EXPECT_FALSE(acknowledge_shared_preview(name, 5));
  // The name can be used again even though the earlier picture was never acknowledged.
  EXPECT_TRUE(SharedPreviewPublisher::publish(name, frame));
}

TEST(SharedPreview, PublishRefusesFramesThatCannotBeDescribed) {
  struct Case {
    const char* what;
    std::function<void(PreviewFrame&)> change;
  };
  // Each case spoils one property of a valid frame. In the last, three rows of 17 bytes need 51,
  // but there are only 48.
  const Case cases[] = {
      {"no pixels", [](PreviewFrame& f) { f.pixels.clear(); }},
      {"width 0", [](PreviewFrame& f) { f.width = 0; }},
      {"height 0", [](PreviewFrame& f) { f.height = 0; }},
      {"stride 0", [](PreviewFrame& f) { f.stride = 0; }},
      {"negative width", [](PreviewFrame& f) { f.width = -4; }},
      {"rows beyond the pixels", [](PreviewFrame& f) { f.stride = 17; }},
  };
  for (const Case& c : cases) {
    PreviewFrame frame = bgra_frame(1);
    c.change(frame);
    EXPECT_FALSE(SharedPreviewPublisher::publish(unique_mapping_name(), frame)) << c.what;
  }
}

TEST(SharedPreview, NamesAreCheckedAndHeldByOnePublisherAtATime) {
  const PreviewFrame frame = bgra_frame(1);
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("\xff"), std::string("a b"),
                                  std::string(201, 'a'), std::string("Local\\")}) {
    EXPECT_FALSE(SharedPreviewPublisher::publish(name, frame)) << name;
    EXPECT_FALSE(acknowledge_shared_preview(name, 1)) << name;
    EXPECT_FALSE(acquire_shared_preview(name)) << name;
  }

  const std::string name = unique_mapping_name();
  auto first = SharedPreviewPublisher::publish(name, frame);
  ASSERT_TRUE(first);
  EXPECT_FALSE(SharedPreviewPublisher::publish(name, frame));
  // The prefix gives no second name: it leads to the object that is already held.
  EXPECT_FALSE(SharedPreviewPublisher::publish("Local\\" + name, frame));
  first.reset();
  // This publisher is a temporary and lets go of the name at the end of the statement.
  EXPECT_TRUE(SharedPreviewPublisher::publish(name, frame));
  std::string longest = unique_mapping_name() + "-";
  // The unique part comes first and is only padded, so the name is exactly at the limit of 200 and
  // still belongs to this run.
  longest.resize(200, 'z');
  EXPECT_TRUE(SharedPreviewPublisher::publish(longest, frame));
}

TEST(SharedPreview, LongColourModeIsCutAndHighPictureTypeSignExtended) {
  const std::string name = unique_mapping_name();
  PreviewFrame frame = bgra_frame(9);
  // The field has 48 bytes and the writer keeps the last for a zero, so 47 of these 60 characters
  // arrive.
  frame.display_color_mode = std::string(60, 'm');
  frame.picture_type = static_cast<char>(0xF0);
  auto publisher = SharedPreviewPublisher::publish(name, frame);
  ASSERT_TRUE(publisher);

  const auto raw = platform::open_shared_memory(name, false);
  ASSERT_TRUE(raw);
  std::int32_t type_field = 0;
  // The picture type is a 32-bit field at offset 20. The byte 0xF0 is widened as a signed char to
  // -16, and narrowing it again gives the same byte back.
  std::memcpy(&type_field, raw->bytes().data() + 20, 4);
  EXPECT_EQ(type_field, static_cast<std::int32_t>(static_cast<signed char>(0xF0)));
  EXPECT_LT(type_field, 0);

  const auto read = acquire_shared_preview(name);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->display_color_mode, std::string(47, 'm'));
  EXPECT_EQ(read->picture_type, static_cast<char>(0xF0));
}

TEST(SharedPreview, EmptyAndMovedFromPublishersHoldNothing) {
  SharedPreviewPublisher empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_FALSE(empty.acknowledged());
  // 0 stands for no picture here, and a moved-from publisher answers the same.
  EXPECT_EQ(empty.sequence(), 0u);

  const std::string name = unique_mapping_name();
  auto published = SharedPreviewPublisher::publish(name, bgra_frame(77));
  ASSERT_TRUE(published);
  // The move hands over the object itself, so the source must stop counting as valid; otherwise
  // two publishers would both remove the name.
  SharedPreviewPublisher owner = std::move(*published);
  EXPECT_FALSE(published->valid());
  EXPECT_EQ(published->sequence(), 0u);
  EXPECT_TRUE(owner.valid());
  EXPECT_EQ(owner.sequence(), 77u);
  EXPECT_FALSE(owner.acknowledged());
  EXPECT_TRUE(acknowledge_shared_preview(name, 77));
  // The acknowledgement reaches the new owner, as it is read from the shared object and not from a
  // copy made at publishing.
  EXPECT_TRUE(owner.acknowledged());
  // Assigning an empty publisher releases the object held until now, and its name with it.
  owner = SharedPreviewPublisher();
  EXPECT_FALSE(acquire_shared_preview(name));
}

// Writes a valid header for a 2x2 BGRA picture (16 pixel bytes) into `bytes`.
void write_valid_header(std::span<std::byte> bytes) {
  // Copied byte by byte with memcpy, because the target is a plain byte span that promises no
  // alignment for wider integers.
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
  auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); };
  std::memcpy(bytes.data(), "VTP6", 4);
  put32(4, 1);
  put32(8, 120);
  // The total size must equal header plus pixels, 120 + 16 = 136. The 16 pixel bytes in turn are
  // two rows with a stride of 8, so these fields have to be changed together.
  put32(12, 136);
  put32(20, 'I');
  put64(24, 3);
  put64(40, 16);
  put32(48, 2);
  put32(52, 2);
  put32(56, 8);
  put32(60, 28);
}

TEST(SharedPreview, ConsumerRefusesHeadersWhoseSizesDoNotFit) {
  struct Case {
    const char* what;
    std::size_t object_size;
    std::function<void(std::span<std::byte>)> change;
    bool accepted;
  };
  auto put32 = [](std::size_t at, std::uint32_t v) {
    // Captures by value: the returned function runs long after this helper and its parameters are
    // gone.
    return [=](std::span<std::byte> b) { std::memcpy(b.data() + at, &v, 4); };
  };
  auto put64 = [](std::size_t at, std::uint64_t v) {
    return [=](std::span<std::byte> b) { std::memcpy(b.data() + at, &v, 8); };
  };
  // One field or size is off at a time. A total of 200 would fit into 4096 bytes but is not 120 +
  // 16; a stride of 9 needs 18 bytes for two rows where 16 exist; 1073741825 is one above 1 GiB;
  // and 0xFFFFFFF8 reads as -8 in a signed field. Spare room after the pixels is allowed.
  const Case cases[] = {
      {"valid", 136, [](std::span<std::byte>) {}, true},
      {"object larger than the header says", 4096, [](std::span<std::byte>) {}, true},
      {"magic", 136, [](std::span<std::byte> b) { b[3] = std::byte{'7'}; }, false},
      {"version", 136, put32(4, 2), false},
      {"header size", 136, put32(8, 121), false},
      {"total beyond the object", 136, put32(12, 137), false},
      {"pixels beyond the object", 130, [](std::span<std::byte>) {}, false},
      {"total not header plus pixels", 4096, put32(12, 200), false},
      {"pixel count above 1 GiB", 136, put64(40, 1073741825), false},
      {"rows beyond the pixels", 136, put32(56, 9), false},
      {"height below 1", 136, put32(52, 0), false},
      {"negative stride", 136, put32(56, 0xFFFFFFF8u), false},
  };
  for (const Case& c : cases) {
    const std::string name = unique_mapping_name();
    // Has to stay alive until the check at the end of the pass, as the consumer opens the object
    // by name.
    auto memory = platform::create_shared_memory(name, c.object_size);
    ASSERT_TRUE(memory);
    if (c.object_size >= 136) write_valid_header(memory->bytes());
    else {
      // The object cannot hold a full header and pixels, so these are built aside and only the
      // part that fits is copied in.
      std::vector<std::byte> header(136);
      write_valid_header(header);
      std::memcpy(memory->bytes().data(), header.data(), c.object_size);
    }
    c.change(memory->bytes());
    EXPECT_EQ(acquire_shared_preview(name) != nullptr, c.accepted) << c.what;
  }

  // An object too small for a header is refused by both consumer calls.
  const std::string small = unique_mapping_name();
  auto memory = platform::create_shared_memory(small, 60);
  ASSERT_TRUE(memory);
  // The magic and the start of the version are right, so the object is not refused for foreign
  // content; it is 60 bytes long where the header alone takes 120.
  std::memcpy(memory->bytes().data(), "VTP6\x01", 5);
  EXPECT_FALSE(acquire_shared_preview(small));
  EXPECT_FALSE(acknowledge_shared_preview(small, 0));
}

TEST(SharedPreview, ObjectBytesReadBackWhatTheWriterPut) {
  const PreviewFrame frame = bgra_frame(9);
  std::vector<std::byte> object(120 + frame.pixels.size());
  // The object needs 120 + 48 = 168 bytes; with 167 the writer must refuse instead of cutting the
  // pixels.
  EXPECT_FALSE(write_shared_preview(std::span(object).first(object.size() - 1), frame));
  ASSERT_TRUE(write_shared_preview(object, frame));
  const auto read = read_shared_preview(object);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->sequence, 9u);
  EXPECT_EQ(read->pixels, frame.pixels);
  EXPECT_EQ(read->display_color_mode, frame.display_color_mode);
  // Cut short of its pixels, the object is refused.
  EXPECT_EQ(read_shared_preview(std::span(object).first(object.size() - 1)), nullptr);
  // One byte less than the header, so not even its fields can be read in full.
  EXPECT_EQ(read_shared_preview(std::span(object).first(119)), nullptr);
  // Another writer may fill the whole 48-byte colour mode field without a zero byte.
  std::memset(object.data() + 72, 'x', 48);
  // The field ends at 72 + 48 = 120, right where the pixels begin, and the first pixel byte is not
  // zero. The reader has to stop after 48 characters and not go on looking for a zero.
  const auto full = read_shared_preview(object);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->display_color_mode, std::string(48, 'x'));
}

// The publisher writes its object through the file, the in-memory writer
// through a view: both give the same bytes. Without room for all of them the
// publication is refused and leaves the name free.
TEST(SharedPreview, PublishedObjectHoldsTheWritersBytes) {
  const PreviewFrame frame = bgra_frame(11);
  std::vector<std::byte> expected(120 + frame.pixels.size());
  ASSERT_TRUE(write_shared_preview(expected, frame));
  const std::string name = unique_mapping_name();
  {
    const auto publisher = SharedPreviewPublisher::publish(name, frame);
    ASSERT_TRUE(publisher);
    const auto object = platform::open_shared_memory(name, false);
    ASSERT_TRUE(object);
    // The size is compared first, so the memcmp below stays within the object.
    ASSERT_EQ(object->bytes().size(), expected.size());
    EXPECT_EQ(std::memcmp(object->bytes().data(), expected.data(), expected.size()), 0);
  }

  // The file-size limit stands in for a full /dev/shm: the header fits, the pixels do not.
  ForkedChild child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit lies between the 120 header bytes and the full 168. It holds for a whole process,
    // which is why this runs in a child. With SIGXFSZ ignored, a write past the limit fails with
    // an error instead of killing the child.
    const rlimit limit{150, 150};
    // 3 marks a failed setup, so that it is not mistaken for 1, a publication that should have
    // been refused.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    return SharedPreviewPublisher::publish(name, frame) ? 1 : 0;
  });
  EXPECT_EQ(child.wait(), 0);
  // The refused publication must take its partly written object with it, or the name would stay
  // occupied for the next publisher.
  EXPECT_FALSE(platform::open_shared_memory(name, false));
  EXPECT_TRUE(SharedPreviewPublisher::publish(name, frame));
}

TEST(SharedPreview, ObjectsOfAnotherUserAreNotOpened) {
  // Only a privileged process may give an object away to another user, so the test is skipped for
  // ordinary ones.
  if (::geteuid() != 0) GTEST_SKIP() << "changing an object's owner needs root";
  const std::string name = unique_mapping_name();
  auto publisher = SharedPreviewPublisher::publish(name, bgra_frame(3));
  ASSERT_TRUE(publisher);
  // Rebuilds the system-wide name of the object from the user id and the short name. It has to
  // match the publisher's own scheme, or shm_open finds nothing and the test stops at the next
  // assertion.
  const std::string object = "/veltranium-" + std::to_string(::geteuid()) + "-" + name;
  const int fd = ::shm_open(object.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // Only the owner changes; header and pixels stay valid. Root may open objects of any owner, so
  // the refusals below must come from a comparison of owners and not from file permissions.
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);
  EXPECT_FALSE(acquire_shared_preview(name));
  EXPECT_FALSE(acknowledge_shared_preview(name, 3));
}

}  // namespace
}  // namespace veltrane::core
