#include "service.h"

namespace corvel {

bool Service::accept(const Post& post, std::string* error) {
  std::vector<RankTarget> targets;
  if (!store_.apply(post, &targets, error)) return false;
  for (const RankTarget& t : targets) follower_.follow(t.key, t.endpoint);
  return true;
}

void Service::recover(double now) {
  for (const RankTarget& t : store_.recover(now)) follower_.follow(t.key, t.endpoint);
}

}  // namespace corvel
