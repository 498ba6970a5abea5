/*
 * Holds one engine thread-pool handle and forwards each call to the matching HP_ThreadPool_*
 * function only while a handle is held, falling back to false, 0 or a fixed default otherwise.
 * Create sets the handle and Destroy clears it; everything else only reads it. SubmitTask and
 * SubmitOrRun wrap a connection into a socket task. A refused SubmitTask destroys its task and
 * reports false, while SubmitOrRun runs a refused task on the calling thread, so the callback
 * still runs.
 */
#include "http/task_pool.h"

#include <cstdlib>
#include <cstring>

namespace quillmere {

bool TaskPool::Create() {
  pool_ = Create_HP_ThreadPool();
  return pool_ != nullptr;
}

void TaskPool::Destroy() {
  // Clearing the handle after destroying it makes a second Destroy a no-op instead of a double
  // destroy.
  if (pool_ == nullptr) return;
  Destroy_HP_ThreadPool(pool_);
  pool_ = nullptr;
}

bool TaskPool::Start(DWORD threadCount, DWORD maxQueueSize, En_HP_RejectedPolicy policy,
                     DWORD stackSize) {
  return pool_ != nullptr &&
         HP_ThreadPool_Start(pool_, threadCount, maxQueueSize, policy, stackSize) != FALSE;
}

bool TaskPool::Stop(std::optional<DWORD> maxWait) {
  // An empty optional becomes INFINITE, so a plain Stop() waits until the pool has stopped.
  return pool_ != nullptr && HP_ThreadPool_Stop(pool_, maxWait.value_or(INFINITE)) != FALSE;
}

bool TaskPool::Submit(HP_Fn_TaskProc fn, PVOID arg, std::optional<DWORD> maxWait) {
  return pool_ != nullptr &&
         HP_ThreadPool_Submit(pool_, fn, arg, maxWait.value_or(INFINITE)) != FALSE;
}

void TaskPool::SubmitOrRun(HP_Fn_SocketTaskProc fn, PVOID sender, HP_CONNID connID, BYTE* block,
                           INT length) {
  HP_LPTSocketTask task =
      Create_HP_SocketTaskObj(fn, sender, connID, block, length, TBT_ATTACH, 0, 0);
  if (task == nullptr) {
    // No memory for a task object: the block is still ours, and runs with a task of the stack.
    TSocketTask local{fn, sender, connID, block, length, TBT_ATTACH, 0, 0};
    // The stack task carries the same fields the task object would have had, so fn cannot tell the
    // two apart.
    fn(&local);
    // Frees the attached block as the task object would have; if fn took it by nulling buf, free
    // does nothing.
    std::free(const_cast<BYTE*>(local.buf));
    return;
  }
  // Once accepted, the pool owns the task, so nothing more is done here.
  if (pool_ != nullptr && HP_ThreadPool_Submit_Task(pool_, task, INFINITE) != FALSE) return;
  // Refused, or no pool: the task is still ours, so it runs here and is then destroyed.
  fn(task);
  Destroy_HP_SocketTaskObj(task);
}

bool TaskPool::SubmitTask(HP_Fn_SocketTaskProc fn, PVOID sender, HP_CONNID connID, LPCBYTE buffer,
                          INT bufferLength, En_HP_TaskBufferType bufferType, WPARAM wparam,
                          LPARAM lparam, std::optional<DWORD> maxWait) {
  // Checked before the task is made, so a missing pool leaves nothing to destroy.
  if (pool_ == nullptr) return false;
  HP_LPTSocketTask task =
      Create_HP_SocketTaskObj(fn, sender, connID, buffer, bufferLength, bufferType, wparam, lparam);
  if (task == nullptr) return false;
  if (HP_ThreadPool_Submit_Task(pool_, task, maxWait.value_or(INFINITE)) != FALSE) return true;
  // Refused: the task is still ours.
  Destroy_HP_SocketTaskObj(task);
  return false;
}

bool TaskPool::CopyTask(const TSocketTask* task, TSocketTask& record) {
  if (task == nullptr) return false;
  // A flat copy: pointers such as buf and sender are copied, not what they point to.
  std::memcpy(&record, task, sizeof(TSocketTask));
  return true;
}

void TaskPool::DestroyTask(TSocketTask* task) {
  Destroy_HP_SocketTaskObj(task);
}

bool TaskPool::AdjustThreadCount(DWORD threadCount) {
  return pool_ != nullptr && HP_ThreadPool_AdjustThreadCount(pool_, threadCount) != FALSE;
}

bool TaskPool::HasStarted() const {
  return pool_ != nullptr && HP_ThreadPool_HasStarted(pool_) != FALSE;
}

En_HP_ServiceState TaskPool::GetState() const {
  return pool_ != nullptr ? HP_ThreadPool_GetState(pool_) : SS_STOPPED;
}

DWORD TaskPool::GetQueueSize() const {
  return pool_ != nullptr ? HP_ThreadPool_GetQueueSize(pool_) : 0;
}

DWORD TaskPool::GetThreadCount() const {
  return pool_ != nullptr ? HP_ThreadPool_GetThreadCount(pool_) : 0;
}

DWORD TaskPool::GetMaxQueueSize() const {
  return pool_ != nullptr ? HP_ThreadPool_GetMaxQueueSize(pool_) : 0;
}

En_HP_RejectedPolicy TaskPool::GetRejectedPolicy() const {
  return pool_ != nullptr ? HP_ThreadPool_GetRejectedPolicy(pool_) : TRP_CALL_FAIL;
}

}  // namespace quillmere
