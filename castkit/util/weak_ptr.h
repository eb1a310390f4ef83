// WeakPtr / WeakPtrFactory: a reference that tells whether its object still
// exists. The factory is a member of the object (declare it last); once the
// factory is destroyed or InvalidateWeakPtrs() is called, every WeakPtr it
// made yields null.
//
// A WeakPtr may be handed to another thread and carried back, but get() must
// be called on the thread that destroys the object (the task-runner thread).
#ifndef CASTKIT_UTIL_WEAK_PTR_H_
#define CASTKIT_UTIL_WEAK_PTR_H_

#include <memory>

namespace castkit {

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;

  T* get() const {
    std::shared_ptr<T* const> cell = cell_.lock();
    return cell ? *cell : nullptr;
  }
  T* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  template <typename U>
  friend class WeakPtrFactory;
  explicit WeakPtr(std::weak_ptr<T* const> cell) : cell_(std::move(cell)) {}

  std::weak_ptr<T* const> cell_;
};

template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* owner)
      : cell_(std::make_shared<T* const>(owner)) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
  ~WeakPtrFactory() = default;

  WeakPtr<T> GetWeakPtr() const { return WeakPtr<T>(cell_); }

  // Cuts every WeakPtr made so far; later ones work again.
  void InvalidateWeakPtrs() { cell_ = std::make_shared<T* const>(*cell_); }

 private:
  std::shared_ptr<T* const> cell_;
};

}  // namespace castkit

#endif  // CASTKIT_UTIL_WEAK_PTR_H_
