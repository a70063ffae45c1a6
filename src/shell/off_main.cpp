#include "shell/off_main.h"

#include <system_error>
#include <thread>
#include <utility>

namespace tessaline {

void answer_off_main(const Responder& responder, std::function<Result<Json>()> work) {
  try {
    std::thread([responder, work = std::move(work)] { responder.answer(work()); }).detach();
  } catch (const std::system_error& error) {
    responder.reject(std::string("could not start a worker: ") + error.what());
  }
}

}  // namespace tessaline
