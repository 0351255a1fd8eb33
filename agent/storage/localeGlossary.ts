// Data of the Chinese locale enhancement: the glossary of technical terms, the notes on
// Chinese platforms and the hints that mark a model as Chinese.

// [English term (the lookup key, case-sensitive), recommended Chinese rendering, note for the model]
export type GlossaryRow = readonly [term: string, chinese: string, note?: string];

export const LOCALE_GLOSSARY: readonly GlossaryRow[] = [
  ["pull request", "Pull Request / PR", "不要译成「拉取请求」或「提交请求」"],
  ["commit", "提交", "名词与动词都用「提交」，不要用「承诺」"],
  ["branch", "分支", "不要用「分支机构」"],
  ["merge", "合并"],
  ["rebase", "rebase", "保留英文，中文无稳定译法"],
  ["stash", "stash", "保留英文"],
  ["repository", "仓库", "不要用「存储库」「资料库」"],
  ["deploy", "部署", "不要用「展开」"],
  ["rollback", "回滚"],
  ["dependency", "依赖", "不要用「依赖性」"],
  ["refactor", "重构"],
  ["hook", "Hook / 钩子", "框架语境保留英文（React Hook）"],
  ["props", "props", "保留英文"],
  ["state", "状态"],
  ["middleware", "中间件"],
  ["cache", "缓存", "不要用「高速缓存」"],
  ["thread", "线程", "不要用「螺纹」"],
  ["socket", "Socket / 套接字"],
  ["token", "token / 令牌", "鉴权语境用「令牌」，分词语境保留 token"],
  ["payload", "负载 / payload"],
  ["fallback", "兜底 / 回退", "不要用「后退」"],
  ["throttle", "节流"],
  ["debounce", "防抖"],
  ["idempotent", "幂等"],
  ["race condition", "竞态", "不要用「种族条件」"],
  ["deadlock", "死锁"],
  ["concurrency", "并发"],
  ["async", "异步"],
  ["promise", "Promise", "代码语境保留英文，勿译「承诺」"],
  ["callback", "回调"],
  ["closure", "闭包"],
  ["iterator", "迭代器"],
  ["generator", "生成器"],
  ["decorator", "装饰器"],
  ["annotation", "注解", "Java 用「注解」，TS 用「装饰器」"],
  ["serialization", "序列化"],
  ["deserialization", "反序列化"],
  ["marshalling", "编组"],
  ["runtime", "运行时"],
  ["compile", "编译", "构建场景口语可用「构建」"],
  ["build", "构建"],
  ["lint", "Lint / 静态检查"],
  ["bundle", "打包 / 包"],
  ["chunk", "分块"],
  ["transpile", "转译"],
  ["polyfill", "polyfill", "保留英文"],
  ["shim", "shim", "保留英文"],
  ["hotfix", "热修 / 紧急修复"],
  ["patch", "补丁 / 修订"],
  ["release", "发布"],
  ["canary", "金丝雀（发布）"],
  ["blue-green", "蓝绿（部署）"],
  ["gateway", "网关"],
  ["proxy", "代理"],
  ["load balancer", "负载均衡"],
  ["cluster", "集群"],
  ["replica", "副本"],
  ["sharding", "分片"],
  ["primary key", "主键"],
  ["foreign key", "外键"],
  ["schema", "schema / 结构", "勿译「模式」易与 pattern 混淆"],
  ["migration", "迁移", "指数据库迁移"],
  ["ORM", "ORM", "保留英文"],
  ["CI", "CI / 持续集成"],
  ["CD", "CD / 持续交付"],
  ["pipeline", "流水线"],
  ["artifact", "制品 / 构件"],
  ["sandbox", "沙箱", "勿译「沙盒」（已弃用）"],
  ["daemon", "守护进程", "勿译「精灵」"],
  ["kernel", "内核"],
  ["shell", "Shell / 命令行"],
  ["terminal", "终端"],
  ["viewport", "视口"],
  ["breakpoint", "断点"],
  ["stack trace", "调用栈 / 堆栈跟踪"],
  ["heap", "堆"],
  ["queue", "队列"],
  ["namespace", "命名空间"],
];

// Known platform ids, in the order the settings list them.
export const LOCALE_STACK_IDS = [
  "wechat-miniprogram",
  "alipay-miniprogram",
  "wecom",
  "dingtalk",
  "harmony",
  "uniapp",
  "taro",
  "aliyun",
  "tencentcloud",
  "huaweicloud",
  "gitee",
  "domestic-mirrors",
] as const;

export type LocaleStackId = (typeof LOCALE_STACK_IDS)[number];

// When the prompt budget is short, earlier stacks win.
export const LOCALE_STACK_PRIORITY: readonly LocaleStackId[] = [
  "wechat-miniprogram",
  "alipay-miniprogram",
  "harmony",
  "uniapp",
  "taro",
  "wecom",
  "dingtalk",
  "aliyun",
  "tencentcloud",
  "huaweicloud",
  "gitee",
  "domestic-mirrors",
];

export const LOCALE_STACK_NOTES: Readonly<Record<LocaleStackId, string>> = {
  "wechat-miniprogram":
    "微信小程序：页面由 WXML、WXSS、JS、JSON 组成，WXML 不是 HTML，WXSS 用 rpx 做单位；页面生命周期为 onLoad、onShow、onReady、onHide、onUnload；接口统一走 `wx.*`；主包不超过 2 MB，超出需拆分分包；上线须通过平台的审核，注意类目与隐私协议；登录用 wx.login 取 code，由服务端换取 openid 与 session_key。",
  "alipay-miniprogram":
    "支付宝小程序：页面由 AXML、ACSS、JS、JSON 组成，接口统一走 `my.*`；生命周期为 onLoad、onShow、onReady、onHide、onUnload；包体超限时需使用分包；上线须通过审核并满足金融类合规要求；登录用 my.getAuthCode 取授权码，由服务端换取用户的标识。",
  "wecom":
    "企业微信：区分网页端 JS-SDK 与服务端 API，网页须在后台配置可信域名与回调地址；回调消息需按规范加解密并校验签名；外部联系人等接口有调用频率与数量配额，批量操作前先查额度；access_token 需在服务端统一缓存并定期刷新。",
  "dingtalk":
    "钉钉：区分企业内部应用与第三方企业应用，服务端用 appKey/appSecret 换取 access_token 并缓存；前端为 `dd.*` 小程序或 H5 微应用；审批、工作通知等接口需先在开发者后台申请对应的权限包，未授权时调用会直接报错返回。",
  "harmony":
    "鸿蒙 HarmonyOS：使用 ArkTS 与 ArkUI 声明式开发，页面与组件用 `@Entry`、`@Component`、`@State` 等装饰器，不用 JSX；产物为 HAP/HAR 包，工程用 DevEco Studio 与 hvigor 构建；系统能力通过 `@ohos.*` 模块导入，权限在 module.json5 声明。",
  "uniapp":
    "uni-app：使用 Vue 语法一套代码编译到小程序、H5 与 App 多端，端差异用条件编译（#ifdef）处理；接口走 `uni.*`，App 端原生能力走 `plus.*`；各端的路由、存储与分包规则不同，需按每个目标平台分别编译验证，不要假设行为一致。",
  "taro":
    "Taro：用 React 或 Vue 编写，编译到微信、支付宝等小程序与 H5；端差异用条件编译或 `process.env.TARO_ENV` 判断；接口走 `Taro.*`；各端对组件、事件与样式的支持不一，需按目标平台逐项核对组件规则，再决定是否编写端专属的适配代码。",
  "aliyun":
    "阿里云：产品名按官方写法，如对象存储 OSS、负载均衡 SLB/CLB、云数据库 RDS、函数计算 FC、容器服务 ACK；配置在控制台完成，SDK 按产品分包引入；权限用 RAM 子账号与角色授权；AccessKey 只放在服务端，严禁写入前端代码、移动端安装包或提交进代码仓库。",
  "tencentcloud":
    "腾讯云：产品名按官方写法，如对象存储 COS、负载均衡 CLB、云数据库 TencentDB、云函数 SCF、容器服务 TKE；配置在控制台完成，SDK 按产品模块引入；权限用访问管理 CAM 管控；SecretId/SecretKey 只放服务端，不得暴露在前端代码里，也别提交到代码仓库。",
  "huaweicloud":
    "华为云：产品名按官方写法，如对象存储 OBS、弹性负载均衡 ELB、云数据库 RDS、函数工作流 FunctionGraph；配置在控制台完成，SDK 按服务分包引入；权限用统一身份认证 IAM 管理；API 调用使用 AK/SK 签名，签名细节与 AWS 不同，不能直接套用 AWS 签名库代码。",
  "gitee":
    "Gitee：Git 托管用法与 GitHub 基本一致，合并请求同样称 Pull Request（PR）；不支持 GitHub Actions，持续集成用 Gitee Go 或自建 Jenkins；免费版对仓库容量、单文件大小有配额限制；在中国大陆访问更快更稳定，适合用作国内的镜像仓库与团队的日常协作入口。",
  "domestic-mirrors":
    "国内镜像：网络受限时可改用国内源加速依赖下载，如 npm 用 npmmirror（registry.npmmirror.com），PyPI 用清华或阿里云镜像，Maven 用阿里云仓库，Rust 用 rsproxy 或中科大源，Docker 用云厂商提供的镜像加速地址；镜像只用于加速下载，版本发布与安全公告仍以官方源为准，锁文件里不要写死镜像地址，也不要把私有源的访问凭据提交进代码仓库或写入构建日志。",
};

// Lower-case fragments of model names that mark a model trained mostly on Chinese text.
export const DOMESTIC_MODEL_HINTS: readonly string[] = [
  "deepseek", "qwen", "kimi", "moonshot", "glm", "chatglm", "doubao", "ernie", "hunyuan", "spark", "yi-", "lingyi",
  "baichuan", "minimax", "abab", "step-", "internlm", "qwen3", "qwen2", "sensechat", "telechat", "taichu", "wisearch",
];
