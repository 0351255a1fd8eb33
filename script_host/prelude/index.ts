// The native prelude of a headless run, in its evaluation order.
import "./nativeAbort";
import "./nativeFetch";
import "./nativeEnvironment";
import "./nativeRuntimeHost";
