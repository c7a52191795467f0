import { useController, usePage } from "../store";
import { Boundary, DialogFailure } from "./Boundaries";
import { Dialog } from "./Dialog";
import { dialogFor } from "./Dialogs";

const TITLES: Record<string, string> = {
  route: "新建链路",
  subscription: "添加代理订阅",
  import: "导入配置",
  node: "添加节点",
  cloud: "添加云端设备",
  binding: "应用绑定",
  routing: "编辑分流规则",
  profile: "保存网络方案",
  "transfer-export": "导出完整配置",
  "transfer-import": "导入完整配置",
  diagnostics: "发送诊断包给支持",
  "template-export": "导出网络模板",
};

// The one open editor or dialog.
export function ModalHost() {
  const controller = useController();
  const { modal } = usePage();
  if (!modal) return null;
  return (
    <Boundary fallback={(_e, reset) => <DialogFailure onClose={() => (controller.closeModal(), reset())} />}>
      {dialogFor(modal) ?? (
        <Dialog title={TITLES[modal.kind] ?? "窗口"} onClose={() => controller.closeModal()}>
          <p className="muted">此窗口的表单正在准备。</p>
        </Dialog>
      )}
    </Boundary>
  );
}
