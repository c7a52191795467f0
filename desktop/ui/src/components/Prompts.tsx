import { pageBusy, can_stop } from "../controller";
import { useController, usePage } from "../store";
import { Boundary, SmallDialogFailure } from "./Boundaries";
import { Dialog } from "./Dialog";

function ConfirmView() {
  const controller = useController();
  const state = usePage();
  const confirm = state.confirm;
  if (!confirm) return null;
  const busy = pageBusy(state);
  // A stop may go ahead beside a running check; anything else waits until the page is idle.
  const acceptDisabled = confirm.stops ? !can_stop(state) : busy;
  const cancelDisabled = confirm.stops ? false : busy;
  return (
    <Dialog
      title={confirm.title}
      className="confirm"
      onClose={() => controller.cancelConfirm()}
      closeDisabled={cancelDisabled}
      actions={
        <>
          <button type="button" disabled={cancelDisabled} onClick={() => controller.cancelConfirm()}>
            取消
          </button>
          <button type="button" className="primary" disabled={acceptDisabled} onClick={() => void controller.acceptConfirm()}>
            {confirm.label}
          </button>
        </>
      }
    >
      <p>{confirm.text}</p>
    </Dialog>
  );
}

function UpdatePromptView() {
  const controller = useController();
  const state = usePage();
  const prompt = state.prompt;
  if (!prompt) return null;
  const trouble = state.connection !== "";
  const acceptDisabled = pageBusy(state) || trouble || prompt.running;
  if (prompt.kind === "local") {
    return (
      <Dialog
        title="发现新版本"
        onClose={() => controller.declinePrompt()}
        actions={
          <>
            <button type="button" onClick={() => controller.declinePrompt()}>
              取消
            </button>
            <button type="button" className="primary" disabled={acceptDisabled} onClick={() => void controller.acceptPrompt()}>
              确定
            </button>
          </>
        }
      >
        <p>现在重启 Tarvel 以应用更新？</p>
      </Dialog>
    );
  }
  const text = prompt.staged
    ? `新版本 ${prompt.version} 已下载。更新会重启 Tarvel。`
    : `发现新版本 ${prompt.version}。更新会下载并校验更新包，然后重启 Tarvel。`;
  return (
    <Dialog
      title="发现新版本"
      onClose={() => controller.declinePrompt()}
      closeDisabled={prompt.running}
      actions={
        <>
          <button type="button" disabled={prompt.running} onClick={() => controller.declinePrompt()}>
            暂不更新
          </button>
          <button type="button" className="primary" disabled={acceptDisabled} onClick={() => void controller.acceptPrompt()}>
            更新
          </button>
        </>
      }
    >
      <p>{text}</p>
      {prompt.running ? <p className="muted">{prompt.staged ? "正在重启…" : "正在下载并校验更新包…"}</p> : null}
      {prompt.error ? (
        <p className="dialog-error" role="alert">
          {prompt.error}
        </p>
      ) : null}
    </Dialog>
  );
}

export function ConfirmDialog() {
  const controller = useController();
  return (
    <Boundary fallback={(_e, reset) => <SmallDialogFailure onClose={() => (controller.cancelConfirm(), reset())} />}>
      <ConfirmView />
    </Boundary>
  );
}

export function UpdatePromptDialog() {
  const controller = useController();
  return (
    <Boundary fallback={(_e, reset) => <SmallDialogFailure onClose={() => (controller.closePrompt(), reset())} />}>
      <UpdatePromptView />
    </Boundary>
  );
}
