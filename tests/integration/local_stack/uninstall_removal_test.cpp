// The uninstall's Docker step over the local stack, with the fake `docker`.

#include <gtest/gtest.h>

#include "support/local_stack_fixture.hpp"
#include "uninstall/local_stack_removal.hpp"

namespace torvel::uninstall {
namespace {

using testing::StackFixture;
using testing::StackOptions;

// Flattens each step to one string so a whole removal compares in a single assertion: a step with
// an error reads "text | error", one without reads as its text alone.
std::vector<std::string> texts(const std::vector<UninstallStep>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.error ? l.text + " | " + *l.error : l.text);
  return out;
}

local::DeliveredImages three_images() {
  return {"/opt/torvel/resources/stack-images.tar", {{"torvel/server:1", "postgres:16", "minio:2"}, "torvel/server:1"}};
}

TEST(UninstallDockerStep, WithoutDockerOrWithItsEngineDown) {
  // remove(true) asks for the data to go too, yet with no docker at all the one line carries no
  // error: there is nothing to undo.
  StackFixture none({.with_docker = false});
  EXPECT_EQ(texts(DockerStackRemoval(*none.stack).remove(true)),
            (std::vector<std::string>{"Docker isn’t installed, so there was no local server to remove"}));

  StackFixture down;
  // A failing `info` is how a stopped engine shows. Its stderr becomes the step's error with the
  // final newline dropped.
  down.docker.on("info *").exit(1).err("Cannot connect to the Docker daemon at unix:///var/run/docker.sock\n");
  EXPECT_EQ(texts(DockerStackRemoval(*down.stack).remove(false)),
            (std::vector<std::string>{"Removing the local server (Docker isn’t running; start it and uninstall again) | "
                                      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock"}));
  // The single recorded call shows that removal stops at the failed probe, so no container or
  // image command follows it.
  EXPECT_EQ(down.docker.joined_calls(), (std::vector<std::string>{"info --format {{.ServerVersion}}"}));
}

TEST(UninstallDockerStep, RemovesAgentsProjectAndTheImagesNoContainerUses) {
  StackFixture f({.images = three_images()});
  f.docker.on("info *").out("28.2.2\n");
  // Two ids on two lines become the arguments of one `rm -f a1 b2`, and their number is the 2 in
  // the agents line.
  f.docker.on("ps -aq *").out("a1\nb2\n");
  f.docker.on("rm -f a1 b2");
  f.docker.on("compose -p torvel-local down --remove-orphans");
  // Only this image is refused; the other two match the wildcard, which gives "2 of the 3". The
  // refusal lowers the count and adds no error to the line.
  f.docker.on("rmi postgres:16").exit(1).err("image is being used by running container 9f\n");
  f.docker.on("rmi *");
  EXPECT_EQ(texts(DockerStackRemoval(*f.stack).remove(false)),
            (std::vector<std::string>{"Removed the 2 agent(s) the local server ran",
                                      "Removed the local server (its data is kept for a reinstall)",
                                      "Removed 2 of the 3 images the app loaded (images other containers use stay)"}));
  const auto calls = f.docker.calls();
  // One info, one ps, one rm, one compose and three rmi make seven. This must hold before the
  // calls are indexed below.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[3].joined(), "compose -p torvel-local down --remove-orphans");
  // The working directory is pinned along with the arguments.
  EXPECT_EQ(calls[3].cwd, "/");
  EXPECT_EQ(calls[4].joined(), "rmi torvel/server:1");  // no force flag, in the manifest's order
  EXPECT_EQ(calls[6].joined(), "rmi minio:2");
}

TEST(UninstallDockerStep, DeletingTheDataTakesTheVolumesAndCarriesFailures) {
  // An archive with an empty image list still gets its line, as "0 of the 0"; the last part of
  // this test has no archive and so no line.
  StackFixture f({.images = local::DeliveredImages{"/x/stack-images.tar", {{}, "torvel/server:1"}}});
  f.docker.on("info *").out("28.2.2\n");
  f.docker.on("ps -aq *").out("a1\n");
  // A failed agent removal must not end the uninstall: compose still runs, and each error stays on
  // its own step.
  f.docker.on("rm -f a1").exit(1).err("container a1 is dead\n");
  f.docker.on("compose -p torvel-local down --remove-orphans --volumes").exit(1).err("volume in use\n");
  EXPECT_EQ(texts(DockerStackRemoval(*f.stack).remove(true)),
            (std::vector<std::string>{"Removed the 1 agent(s) the local server ran | container a1 is dead",
                                      "Removed the local server and deleted its data | volume in use",
                                      "Removed 0 of the 0 images the app loaded (images other containers use stay)"}));

  // Without an images archive there is no images line.
  StackFixture plain;
  plain.docker.on("info *").out("28.2.2\n");
  // An empty container list gives no agents line and needs no `rm`.
  plain.docker.on("ps -aq *");
  plain.docker.on("compose *");
  EXPECT_EQ(texts(DockerStackRemoval(*plain.stack).remove(true)),
            (std::vector<std::string>{"Removed the local server and deleted its data"}));
}

}  // namespace
}  // namespace torvel::uninstall
