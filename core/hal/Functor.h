#pragma once

#include <stddef.h>
#include <type_traits>

/*
 * A callback of two words: an object and a static trampoline that casts it back and calls
 * one method. Cheap to copy and to compare, and needs no allocation, so it can live in
 * fixed tables of timer and bus callbacks.
 */
template <class RetType, class... Args>
class Functor {
public:
    typedef RetType (*Trampoline)(void *obj, Args...);

    constexpr Functor() : _obj(nullptr), _method(nullptr) {}
    constexpr Functor(decltype(nullptr)) : Functor() {}
    constexpr Functor(void *obj, Trampoline method) : _obj(obj), _method(method) {}

    // Calls the bound method; the caller tests that the functor is set.
    RetType operator()(Args... args) const { return _method(_obj, args...); }

    explicit constexpr operator bool() const { return _method != nullptr; }

    constexpr bool operator==(const Functor &rhs) const { return _obj == rhs._obj && _method == rhs._method; }
    constexpr bool operator!=(const Functor &rhs) const { return !(*this == rhs); }

    template <class T, RetType (T::*method)(Args...)>
    static constexpr Functor bind(T *obj) { return Functor(obj, method_wrapper<T, method>); }

    template <class T, RetType (T::*method)(Args...) const>
    static constexpr Functor bind(const T *obj)
    {
        return Functor(const_cast<T *>(obj), method_wrapper_const<T, method>);
    }

private:
    void *_obj;
    Trampoline _method;

    template <class T, RetType (T::*method)(Args...)>
    static RetType method_wrapper(void *obj, Args... args)
    {
        T *t = static_cast<T *>(obj);
        return (t->*method)(args...);
    }

    template <class T, RetType (T::*method)(Args...) const>
    static RetType method_wrapper_const(void *obj, Args... args)
    {
        const T *t = static_cast<const T *>(obj);
        return (t->*method)(args...);
    }
};

#define FUNCTOR_TYPEDEF(name, rettype, ...) typedef Functor<rettype, ##__VA_ARGS__> name

// FUNCTOR_BIND(obj, &Class::method, rettype, argtypes...)
#define FUNCTOR_BIND(obj, func, rettype, ...) \
    Functor<rettype, ##__VA_ARGS__>::bind<std::remove_cv<std::remove_reference<decltype(*(obj))>::type>::type, func>(obj)

// FUNCTOR_BIND_MEMBER(&Class::method, rettype, argtypes...) binds to this.
#define FUNCTOR_BIND_MEMBER(func, rettype, ...) FUNCTOR_BIND(this, func, rettype, ##__VA_ARGS__)
