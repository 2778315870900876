package main

import (
	"context"
	"fmt"
	"strings"
	"sync"
	"time"

	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/klog/v2"
)

// podState is what the runner knows of one Pod's containers; the Pod's status is written from
// it each time it changes.
type podState struct {
	mu         sync.Mutex
	ip         string
	started    time.Time // when the first container started; zero before
	containers []containerState
	ready      bool      // every container ready
	readySince time.Time // when ready last changed
	changed    chan struct{}
}

type containerState struct {
	name, image string
	running     bool
	startedAt   time.Time
	generation  int // counts the starts, so that a probe of an earlier start is not taken
	restarts    int32
	ready       bool
	message     string // why it is not ready
	lastExit    *corev1.ContainerStateTerminated
}

func newPodState(pod *corev1.Pod, ip string) *podState {
	st := &podState{ip: ip, changed: make(chan struct{}, 1), readySince: time.Now()}
	for _, c := range pod.Spec.Containers {
		st.containers = append(st.containers, containerState{name: c.Name, image: c.Image})
	}
	return st
}

// update changes the state under its lock and wakes the status writer.
func (st *podState) update(f func()) {
	st.mu.Lock()
	f()
	ready := true
	for _, c := range st.containers {
		ready = ready && c.ready
	}
	if ready != st.ready {
		st.ready, st.readySince = ready, time.Now()
	}
	st.mu.Unlock()
	select {
	case st.changed <- struct{}{}:
	default:
	}
}

// start records that container i's process started; without a readiness probe it is Ready at
// once, as with the kubelet.
func (st *podState) start(i int, probed bool) {
	st.update(func() {
		c := &st.containers[i]
		now := time.Now()
		if st.started.IsZero() {
			st.started = now
		}
		if c.generation > 0 {
			c.restarts++
		}
		c.generation++
		c.running, c.startedAt = true, now
		c.ready = !probed
		c.message = ""
		if probed {
			c.message = "the readiness probe has not succeeded yet"
		}
	})
}

// exit records that container i's process ended with `code`.
func (st *podState) exit(i, code int) {
	st.update(func() {
		c := &st.containers[i]
		c.running, c.ready = false, false
		c.message = fmt.Sprintf("the container exited with status %d", code)
		c.lastExit = &corev1.ContainerStateTerminated{
			ExitCode: int32(code), StartedAt: metav1.NewTime(c.startedAt),
			FinishedAt: metav1.Now(), Reason: exitReason(code),
		}
	})
}

func exitReason(code int) string {
	if code == 0 {
		return "Completed"
	}
	return "Error"
}

// setReady records a probe's verdict on the start `generation` of container i.
func (st *podState) setReady(i, generation int, ready bool, message string) {
	st.mu.Lock()
	c := st.containers[i]
	st.mu.Unlock()
	if c.generation != generation || !c.running || (c.ready == ready && c.message == message) {
		return
	}
	st.update(func() {
		st.containers[i].ready = ready
		st.containers[i].message = message
	})
}

func (st *podState) running(i int) (bool, time.Time, int) {
	st.mu.Lock()
	defer st.mu.Unlock()
	c := st.containers[i]
	return c.running, c.startedAt, c.generation
}

func (st *podState) startedAt(i int) time.Time {
	st.mu.Lock()
	defer st.mu.Unlock()
	return st.containers[i].startedAt
}

// apply writes the state into a Pod's status, as the kubelet reports a Pod whose sandbox is up.
func (st *podState) apply(status *corev1.PodStatus, spec *corev1.PodSpec) {
	st.mu.Lock()
	defer st.mu.Unlock()
	start := metav1.NewTime(st.started)
	status.Phase = corev1.PodRunning
	status.HostIP = "127.0.0.1"
	status.HostIPs = []corev1.HostIP{{IP: "127.0.0.1"}}
	status.PodIP = st.ip
	status.PodIPs = []corev1.PodIP{{IP: st.ip}}
	status.StartTime = &start
	if spec.RestartPolicy == corev1.RestartPolicyNever {
		if phase, done := st.finished(); done {
			status.Phase = phase
		}
	}

	var unready []string
	for _, c := range st.containers {
		if !c.ready {
			unready = append(unready, c.name)
		}
	}
	readyStatus, reason, message := corev1.ConditionTrue, "", ""
	if len(unready) > 0 {
		readyStatus, reason = corev1.ConditionFalse, "ContainersNotReady"
		message = "containers with unready status: [" + strings.Join(unready, " ") + "]"
	}
	since := metav1.NewTime(st.readySince)
	status.Conditions = []corev1.PodCondition{
		{Type: corev1.PodReadyToStartContainers, Status: corev1.ConditionTrue, LastTransitionTime: start},
		{Type: corev1.PodInitialized, Status: corev1.ConditionTrue, LastTransitionTime: start},
		{Type: corev1.ContainersReady, Status: readyStatus, Reason: reason, Message: message,
			LastTransitionTime: since},
		{Type: corev1.PodReady, Status: readyStatus, Reason: reason, Message: message,
			LastTransitionTime: since},
		{Type: corev1.PodScheduled, Status: corev1.ConditionTrue, LastTransitionTime: start},
	}
	status.ContainerStatuses = nil
	for _, c := range st.containers {
		started := c.running
		cs := corev1.ContainerStatus{Name: c.name, Image: c.image, ImageID: c.image, Ready: c.ready,
			Started: &started, RestartCount: c.restarts}
		switch {
		case c.running:
			cs.State.Running = &corev1.ContainerStateRunning{StartedAt: metav1.NewTime(c.startedAt)}
		case c.lastExit != nil && spec.RestartPolicy == corev1.RestartPolicyNever:
			cs.State.Terminated = c.lastExit
		case c.lastExit != nil:
			cs.State.Waiting = &corev1.ContainerStateWaiting{Reason: "CrashLoopBackOff",
				Message: c.message}
		default:
			cs.State.Waiting = &corev1.ContainerStateWaiting{Reason: "ContainerCreating"}
		}
		if c.lastExit != nil && (c.running || spec.RestartPolicy != corev1.RestartPolicyNever) {
			cs.LastTerminationState.Terminated = c.lastExit
		}
		status.ContainerStatuses = append(status.ContainerStatuses, cs)
	}
}

// finished is the phase of a Pod whose containers are not restarted once they all ended.
func (st *podState) finished() (corev1.PodPhase, bool) {
	phase := corev1.PodSucceeded
	for _, c := range st.containers {
		if c.running || c.lastExit == nil {
			return "", false
		}
		if c.lastExit.ExitCode != 0 {
			phase = corev1.PodFailed
		}
	}
	return phase, true
}

// writeStatus writes the Pod's status each time its state changes, until ctx ends.
func (r *runner) writeStatus(ctx context.Context, pod *corev1.Pod, st *podState) {
	for {
		select {
		case <-ctx.Done():
			return
		case <-st.changed:
		}
		for attempt := 0; ctx.Err() == nil; attempt++ {
			current, err := r.client.CoreV1().Pods(pod.Namespace).Get(ctx, pod.Name,
				metav1.GetOptions{})
			if err != nil || current.UID != pod.UID {
				if apierrors.IsNotFound(err) || (err == nil && current.UID != pod.UID) {
					return
				}
			} else {
				st.apply(&current.Status, &current.Spec)
				_, err = r.client.CoreV1().Pods(pod.Namespace).UpdateStatus(ctx, current,
					metav1.UpdateOptions{})
				if err == nil {
					break
				}
			}
			if ctx.Err() != nil {
				return
			}
			if !apierrors.IsConflict(err) {
				klog.Warningf("status of %s/%s: %v", pod.Namespace, pod.Name, err)
				select {
				case <-ctx.Done():
					return
				case <-time.After(time.Duration(min(attempt+1, 5)) * 200 * time.Millisecond):
				}
			}
		}
	}
}
